// Registry scripts: replacement, parsing into a key tree, and the two modes.
#include "registrar.h"

#include <memory>

namespace ATL {
namespace {

// Only ASCII A-Z are lowered. The parser's keywords, the root names and the replacement names are
// all compared through this.
std::u16string Fold(std::u16string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char16_t>(c - 'A' + 'a');
  }
  return s;
}

struct ScriptValue {
  std::u16string name;  // empty: the key's default value
  // 's' is written as REG_SZ and 'd' as a decimal REG_DWORD.
  char16_t type;        // 's' or 'd'
  std::u16string data;
};

// On register, ForceRemove deletes the existing tree before recreating it, and Delete only
// deletes. On unregister, Delete is skipped, ForceRemove deletes the tree and NoRemove keeps the
// key itself.
enum class KeyFlag { Normal, NoRemove, ForceRemove, Delete };

struct ScriptKey {
  std::u16string name;
  KeyFlag flag = KeyFlag::Normal;
  std::vector<ScriptValue> values;
  std::vector<ScriptKey> subkeys;
};

struct ScriptRoot {
  HKEY root;
  std::vector<ScriptKey> keys;
};

class Parser {
 public:
  explicit Parser(const std::u16string& text) : m_text(text) {}

  // A script is a sequence of a root name followed by a braced key list. An empty script gives
  // S_OK with no roots; an unknown root or a missing '{' gives DISP_E_EXCEPTION.
  HRESULT ParseScript(std::vector<ScriptRoot>* roots) {
    std::u16string token;
    while (Next(&token)) {
      ScriptRoot root{RootKey(token), {}};
      if (!root.root || !Expect(u"{")) return DISP_E_EXCEPTION;
      HRESULT hr = ParseKeys(&root.keys);
      if (FAILED(hr)) return hr;
      roots->push_back(std::move(root));
    }
    return S_OK;
  }

 private:
  // The three roots are matched by short or long name, in any case. Any other name gives null,
  // which ParseScript rejects.
  static HKEY RootKey(const std::u16string& name) {
    std::u16string n = Fold(name);
    if (n == u"hkcr" || n == u"hkey_classes_root") return HKEY_CLASSES_ROOT;
    if (n == u"hklm" || n == u"hkey_local_machine") return HKEY_LOCAL_MACHINE;
    if (n == u"hkcu" || n == u"hkey_current_user") return HKEY_CURRENT_USER;
    return nullptr;
  }

  // Keys up to and including the closing brace.
  HRESULT ParseKeys(std::vector<ScriptKey>* keys) {
    std::u16string token;
    while (Next(&token)) {
      if (token == u"}") return S_OK;
      ScriptKey key;
      HRESULT hr = ParseKeyFrom(token, &key);
      if (FAILED(hr)) return hr;
      keys->push_back(std::move(key));
    }
    return DISP_E_EXCEPTION;  // missing '}'
  }

  // [flag] name [= type 'value'] ['{' body '}'], its first token already read.
  HRESULT ParseKeyFrom(std::u16string token, ScriptKey* key) {
    std::u16string folded = Fold(token);
    // The flag words are recognised in any case; the key's name is the token after the flag.
    if (folded == u"noremove" || folded == u"forceremove" || folded == u"delete") {
      key->flag = folded == u"noremove" ? KeyFlag::NoRemove
                  : folded == u"forceremove" ? KeyFlag::ForceRemove
                                             : KeyFlag::Delete;
      if (!Next(&token)) return DISP_E_EXCEPTION;
    }
    key->name = token;
    // An '=' right after the name sets the key's default value, whose name is empty.
    if (Peek() == u'=') {
      ++m_pos;
      ScriptValue value{u"", 0, {}};
      if (!ParseTypedValue(&value)) return DISP_E_EXCEPTION;
      key->values.push_back(value);
    }
    // A '{' that starts a braced GUID belongs to the next sibling key's name, not to a body. So a
    // key without a body can be followed by a key named by a GUID.
    if (Peek() != u'{' || IsGuidAt(m_pos)) return S_OK;
    ++m_pos;
    return ParseBody(key);
  }

  // Values and subkeys up to and including the closing brace.
  HRESULT ParseBody(ScriptKey* key) {
    std::u16string token;
    while (Next(&token)) {
      if (token == u"}") return S_OK;
      // 'val name = s ...' adds a named value to the key instead of a subkey.
      if (Fold(token) == u"val") {
        ScriptValue value{u"", 0, {}};
        if (!Next(&value.name) || !Expect(u"=") || !ParseTypedValue(&value)) return DISP_E_EXCEPTION;
        key->values.push_back(value);
        continue;
      }
      ScriptKey sub;
      HRESULT hr = ParseKeyFrom(token, &sub);
      if (FAILED(hr)) return hr;
      key->subkeys.push_back(std::move(sub));
    }
    return DISP_E_EXCEPTION;
  }

  bool ParseTypedValue(ScriptValue* value) {
    std::u16string type;
    if (!Next(&type) || (Fold(type) != u"s" && Fold(type) != u"d")) return false;
    value->type = Fold(type)[0];
    SkipSpace();
    // The data must be quoted. Next then reads it through QuotedAt, which strips the quotes and
    // turns '' into '.
    if (Peek() != u'\'') return false;
    return Next(&value->data);
  }

  bool Expect(const char16_t* token) {
    std::u16string t;
    return Next(&t) && t == token;
  }

  void SkipSpace() {
    while (m_pos < m_text.size() && (m_text[m_pos] == u' ' || m_text[m_pos] == u'\t' || m_text[m_pos] == u'\r' ||
                                     m_text[m_pos] == u'\n'))
      ++m_pos;
  }

  char16_t Peek() {
    SkipSpace();
    // 0 marks the end of the text, and Next treats it as no token.
    return m_pos < m_text.size() ? m_text[m_pos] : 0;
  }

  // A brace or '=', a braced GUID, a quoted string (quotes removed), or a word.
  bool Next(std::u16string* token) {
    token->clear();
    char16_t c = Peek();
    if (!c) return false;
    // The GUID test comes before the brace test so that a braced GUID is read as one 38-character
    // token.
    if (c == u'{' && IsGuidAt(m_pos)) {
      token->assign(m_text, m_pos, 38);
      m_pos += 38;
      return true;
    }
    if (c == u'{' || c == u'}' || c == u'=') {
      token->assign(1, c);
      ++m_pos;
      return true;
    }
    if (c == u'\'') return QuotedAt(token);
    // A word runs up to whitespace, '=' or a brace, so a word can never contain these characters.
    while (m_pos < m_text.size()) {
      c = m_text[m_pos];
      if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'=' || c == u'{' || c == u'}') break;
      token->push_back(c);
      ++m_pos;
    }
    return true;
  }

  // The opening quote is skipped first. An unterminated string returns false, which fails the
  // enclosing parse.
  bool QuotedAt(std::u16string* token) {
    for (++m_pos; m_pos < m_text.size(); ++m_pos) {
      if (m_text[m_pos] == u'\'') {
        if (m_pos + 1 < m_text.size() && m_text[m_pos + 1] == u'\'') {
          token->push_back(u'\'');
          ++m_pos;
          continue;
        }
        ++m_pos;
        return true;
      }
      token->push_back(m_text[m_pos]);
    }
    return false;
  }

  // A braced GUID: 38 characters from '{' to '}'.
  bool IsGuidAt(size_t pos) const { return pos + 37 < m_text.size() && m_text[pos + 37] == u'}' && m_text[pos + 9] == u'-'; }

  // This is only a reference to the text. The parser must not outlive the string, as in Run, where
  // it lives for one expression.
  const std::u16string& m_text;
  size_t m_pos = 0;
};

LONG SetValue(HKEY key, const ScriptValue& value) {
  const WCHAR* name = value.name.empty() ? nullptr : value.name.c_str();
  if (value.type == u'd') {
    DWORD number = 0;
    // The decimal digits are accumulated in order; for example, "123" gives 1, then 12, then 123.
    for (char16_t c : value.data) number = number * 10 + static_cast<DWORD>(c - u'0');
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  }
  // The size counts the terminator in bytes; for example, "abc" takes 4 * 2 = 8 bytes.
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.data.c_str()),
                        static_cast<DWORD>((value.data.size() + 1) * sizeof(WCHAR)));
}

// RegisterKey and RegisterKeys call each other while descending the key tree.
HRESULT RegisterKey(HKEY parent, const ScriptKey& key);

HRESULT RegisterKeys(HKEY parent, const std::vector<ScriptKey>& keys) {
  for (const auto& key : keys) {
    HRESULT hr = RegisterKey(parent, key);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT RegisterKey(HKEY parent, const ScriptKey& key) {
  if (key.flag == KeyFlag::Delete || key.flag == KeyFlag::ForceRemove) {
    // A key that does not exist is not an error; its absence is the wanted state.
    LONG error = RegDeleteTreeW(parent, key.name.c_str());
    if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(error);
    if (key.flag == KeyFlag::Delete) return S_OK;
  }
  HKEY handle = nullptr;
  LONG error = RegCreateKeyExW(parent, key.name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr);
  if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
  for (const auto& value : key.values) {
    // After the first failing value, no more values are written, the subkeys are skipped and that
    // error is returned.
    if (error == ERROR_SUCCESS) error = SetValue(handle, value);
  }
  HRESULT hr = error == ERROR_SUCCESS ? RegisterKeys(handle, key.subkeys) : HRESULT_FROM_WIN32(error);
  // The handle is closed only after the subkeys, since they are created under it.
  RegCloseKey(handle);
  return hr;
}

bool IsEmptyKey(HKEY key) {
  DWORD subKeys = 0, values = 0;
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                   nullptr);
  return subKeys == 0 && values == 0;
}

// A missing key counts as success. For a Normal key, its subkeys are processed first and its
// listed values deleted; the key itself is removed only if nothing is left in it.
HRESULT UnregisterKey(HKEY parent, const ScriptKey& key) {
  if (key.flag == KeyFlag::Delete) return S_OK;
  if (key.flag == KeyFlag::ForceRemove) {
    LONG error = RegDeleteTreeW(parent, key.name.c_str());
    return error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(error);
  }
  HKEY handle = nullptr;
  if (RegOpenKeyExW(parent, key.name.c_str(), 0, KEY_ALL_ACCESS, &handle) != ERROR_SUCCESS) return S_OK;
  HRESULT hr = S_OK;
  for (const auto& sub : key.subkeys) {
    if (SUCCEEDED(hr)) hr = UnregisterKey(handle, sub);
  }
  // NoRemove keys keep their values, but their subkeys are still visited, so children not marked
  // NoRemove can still be removed.
  if (key.flag == KeyFlag::Normal) {
    for (const auto& value : key.values) RegDeleteValueW(handle, value.name.empty() ? nullptr : value.name.c_str());
  }
  bool empty = IsEmptyKey(handle);
  RegCloseKey(handle);
  // Only an empty Normal key is deleted. A key still holding values or subkeys not named in the
  // script stays.
  if (SUCCEEDED(hr) && key.flag == KeyFlag::Normal && empty) {
    LONG error = RegDeleteKeyW(parent, key.name.c_str());
    if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) hr = HRESULT_FROM_WIN32(error);
  }
  return hr;
}

}  // namespace

STDMETHODIMP CRegObject::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Only IID_IUnknown is answered; every other interface gives E_NOINTERFACE.
  if (riid != IID_IUnknown) return E_NOINTERFACE;
  *ppv = static_cast<IUnknown*>(this);
  return S_OK;
}

STDMETHODIMP CRegObject::AddReplacement(LPCOLESTR key, LPCOLESTR item) {
  if (!key || !item) return E_INVALIDARG;
  // Names are folded so that %MODULE% in a script finds an entry added as Module.
  std::u16string folded = Fold(key);
  for (const auto& entry : m_replacements) {
    if (entry.first == folded) return S_OK;  // the first one given stays
  }
  m_replacements.emplace_back(folded, item);
  return S_OK;
}

STDMETHODIMP CRegObject::ClearReplacements() {
  m_replacements.clear();
  return S_OK;
}

HRESULT CRegObject::RunResource(HINSTANCE module, UINT id, LPCOLESTR type, bool doRegister) {
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(id), type);
  if (!resource) return AtlHresultFromLastError();
  const char* data = static_cast<const char*>(LockResource(LoadResource(module, resource)));
  if (!data) return AtlHresultFromLastError();
  DWORD size = SizeofResource(module, resource);
  std::u16string script;
  // Each byte of the resource becomes one character, so bytes 0x80-0xFF map to U+0080-U+00FF.
  // Reading stops at the size or at the first NUL byte.
  for (DWORD i = 0; i < size && data[i]; ++i) script.push_back(static_cast<unsigned char>(data[i]));
  return Run(script, doRegister);
}

// Replacement comes first, then parsing, then the registry changes. An unpaired % or an unknown
// name ends the call with DISP_E_EXCEPTION before the registry is touched.
HRESULT CRegObject::Run(const std::u16string& script, bool doRegister) {
  std::u16string text;
  for (size_t i = 0; i < script.size(); ++i) {
    if (script[i] != u'%') {
      text.push_back(script[i]);
      continue;
    }
    size_t end = script.find(u'%', i + 1);
    if (end == std::u16string::npos) return DISP_E_EXCEPTION;
    std::u16string name = Fold(script.substr(i + 1, end - i - 1));
    if (name.empty()) {
      // %% between two percent signs is an empty name and yields a literal '%'.
      text.push_back(u'%');
    } else {
      bool found = false;
      for (const auto& entry : m_replacements) {
        if (entry.first == name) {
          text += entry.second;
          found = true;
          break;
        }
      }
      if (!found) return DISP_E_EXCEPTION;
    }
    // Setting i to the closing % lets the loop's increment step past it.
    i = end;
  }
  std::vector<ScriptRoot> roots;
  // If parsing fails, hr is already failed, so the guard below applies no key at all.
  HRESULT hr = Parser(text).ParseScript(&roots);
  for (const auto& root : roots) {
    for (const auto& key : root.keys) {
      // Changes stop at the first failing key; keys applied before it stay changed.
      if (SUCCEEDED(hr)) hr = doRegister ? RegisterKey(root.root, key) : UnregisterKey(root.root, key);
    }
  }
  return hr;
}

}  // namespace ATL
