// lumacapctl register / unregister: run the plug-in's registration against the
// machine's COM registry (in the state folder) and show what it wrote.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "arguments.h"
#include "com_harness.h"
#include "hresult_names.h"
#include "photo_pipeline.h"
#include "run_files.h"
#include "state_lock.h"
#include "verbs.h"

namespace {

const char* const kKeys[] = {"CLSID\\{5EF95E11-5FE0-40DD-A405-D8D43CEBA113}",
                             "TypeLib\\{9E137127-729A-459E-A72E-3D8C980044C4}",
                             "Interface\\{7D51FFAA-C0A7-4623-90A5-7EEB616350A6}"};

struct Options {
  std::string state = "state";
  std::string module = mftpipeline::DefaultPluginPath();
};

void Refuse(const char* verb, const std::string& message) {
  std::fprintf(stderr, "lumacapctl %s: %s\n", verb, message.c_str());
}

bool Parse(const char* verb, const std::vector<std::string>& args, Options* o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string* value = a == "--state" ? &o->state : a == "--module" ? &o->module : nullptr;
    if (!value) return Refuse(verb, lumacapctl::NotAnOption(verb, a)), false;
    if (i + 1 >= args.size()) return Refuse(verb, "option " + a + " needs a value"), false;
    *value = args[++i];
    if (a == "--state" && value->empty()) {
      return Refuse(verb, "--state is empty: " + std::string(lumacapctl::kStateWanted)), false;
    }
  }
  return true;
}

// Why the registration failed: the module did not load, has no such export, or the export
// answered the failure.
std::string ExportFailure(const std::string& module, const char* entry, HRESULT hr) {
  const std::string status = lumacapctl::HresultText(hr);
  if (hr == HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_DLL_INIT_FAILED)) {
    return "cannot load the plug-in " + module + ": " + status;
  }
  if (hr == HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)) return module + " has no " + entry + " (" + status + ")";
  return std::string(entry) + " of " + module + " failed: " + status;
}

// Before the state folder is held: the plug-in is a file the loader can open without waiting,
// and none of the files the run writes in the folder.
bool CheckFiles(const char* verb, const Options& o) {
  lumacapctl::RunFiles files(verb);
  files.Loads("--module", o.module, "the plug-in");
  files.ReadsState(o.state, true);
  std::string error;
  return files.Check(&error) || (Refuse(verb, error), false);
}

int Run(const std::vector<std::string>& args, const char* verb, const char* entry) {
  Options o;
  if (!Parse(verb, args, &o) || !CheckFiles(verb, o)) return 2;
  std::string file = mftpipeline::RegistryFile(o.state);
  std::string error;
  // The folder is this run's from before the read to after the save; a registry file that
  // cannot be read whole is not written over.
  lumacapctl::StateLock lock;
  if (!lock.Take(o.state, lumacapctl::RunVerb(), &error) || !comharness::LoadRegistry(file, &error)) {
    Refuse(verb, error);
    return 1;
  }
  HRESULT hr = mftpipeline::CallServerExport(o.module, entry);
  std::printf("%s %s: %s\n", entry, o.module.c_str(), lumacapctl::HresultText(hr).c_str());
  if (FAILED(hr)) {
    Refuse(verb, ExportFailure(o.module, entry, hr) + "; " + file + " is left as it was");
    return 1;
  }
  if (!comharness::SaveRegistry(file, &error)) {
    Refuse(verb, error);
    return 1;
  }
  for (const char* key : kKeys) {
    std::string dump = comharness::DumpRegistry(key);
    std::printf("%s", dump.empty() ? ("[HKEY_CLASSES_ROOT\\" + std::string(key) + "] (absent)\n\n").c_str() : dump.c_str());
  }
  std::printf("registry: %s\n", file.c_str());
  return 0;
}

int Register(const std::vector<std::string>& args) { return Run(args, "register", "DllRegisterServer"); }
int Unregister(const std::vector<std::string>& args) { return Run(args, "unregister", "DllUnregisterServer"); }

}  // namespace

LUMACAP_VERB_TAKING("register", "[--state DIR] [--module QelMFT0.so]",
                    "register the photo-thumbnail plug-in and show its registry keys", lumacapctl::kStateOption,
                    Register);
LUMACAP_VERB_TAKING("unregister", "[--state DIR] [--module QelMFT0.so]",
                    "unregister the photo-thumbnail plug-in and show what is left", lumacapctl::kStateOption,
                    Unregister);
