// lumacapctl register / unregister: run the plug-in's registration against the
// machine's COM registry (in the state folder) and show what it wrote.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "com_harness.h"
#include "hresult_names.h"
#include "photo_pipeline.h"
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

bool Parse(const std::vector<std::string>& args, Options* o) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--state" && i + 1 < args.size()) {
      o->state = args[++i];
    } else if (args[i] == "--module" && i + 1 < args.size()) {
      o->module = args[++i];
    } else {
      std::fprintf(stderr, "lumacapctl: unknown argument '%s'\n", args[i].c_str());
      return false;
    }
  }
  return true;
}

int Run(const std::vector<std::string>& args, const char* entry) {
  Options o;
  if (!Parse(args, &o)) return 2;
  std::string file = mftpipeline::RegistryFile(o.state);
  std::string error;
  // The folder is this run's from before the read to after the save; a registry file that
  // cannot be read whole is not written over.
  lumacapctl::StateLock lock;
  if (!lock.Take(o.state, lumacapctl::RunVerb(), &error) || !comharness::LoadRegistry(file, &error)) {
    std::fprintf(stderr, "lumacapctl: %s\n", error.c_str());
    return 1;
  }
  HRESULT hr = mftpipeline::CallServerExport(o.module, entry);
  std::printf("%s %s: %s\n", entry, o.module.c_str(), lumacapctl::HresultText(hr).c_str());
  if (FAILED(hr)) return 1;
  if (!comharness::SaveRegistry(file, &error)) {
    std::fprintf(stderr, "lumacapctl: %s\n", error.c_str());
    return 1;
  }
  for (const char* key : kKeys) {
    std::string dump = comharness::DumpRegistry(key);
    std::printf("%s", dump.empty() ? ("[HKEY_CLASSES_ROOT\\" + std::string(key) + "] (absent)\n\n").c_str() : dump.c_str());
  }
  std::printf("registry: %s\n", file.c_str());
  return 0;
}

int Register(const std::vector<std::string>& args) { return Run(args, "DllRegisterServer"); }
int Unregister(const std::vector<std::string>& args) { return Run(args, "DllUnregisterServer"); }

}  // namespace

LUMACAP_VERB_TAKING("register", "[--state DIR] [--module QelMFT0.so]",
                    "register the photo-thumbnail plug-in and show its registry keys", lumacapctl::kStateOption,
                    Register);
LUMACAP_VERB_TAKING("unregister", "[--state DIR] [--module QelMFT0.so]",
                    "unregister the photo-thumbnail plug-in and show what is left", lumacapctl::kStateOption,
                    Unregister);
