# Every tree links some 160 test executables; lld links each in about half the time of the
# default linker (more with the sanitizer trees' debug information). It is used when the
# compiler can reach it; scripts/deps.sh installs it.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld LUMACAP_HAVE_LLD)
if(LUMACAP_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
