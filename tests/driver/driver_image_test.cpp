// What each driver image carries beside its code, side by side: the legacy image exports the
// C-runtime routines of the allocation shim under the export name "lumacap.sys" and carries a
// version resource; the Windows 10 image has neither.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/driver_fixture.h"

namespace {

using DriverImage = DriverTest;

TEST_F(DriverImage, OnlyTheLegacyImageExportsTheShimAndCarriesAVersion) {
  const IMAGE_EXPORT_DIRECTORY* exports = machine->ImageExports();
  const IMAGE_VERSION_RESOURCE* version = machine->ImageVersion();
  if (kBuild == host::DriverBuild::Win10) {
    EXPECT_EQ(exports, nullptr);
    EXPECT_EQ(version, nullptr);
    return;
  }
  ASSERT_NE(exports, nullptr);
  EXPECT_STREQ(exports->Name, "lumacap.sys");
  std::vector<std::string> names;
  for (ULONG i = 0; i < exports->NumberOfFunctions; ++i) names.push_back(exports->Functions[i].Name);
  EXPECT_EQ(names, (std::vector<std::string>{"malloc", "free", "exit", "calloc", "realloc"}));

  // calloc and realloc are one routine that returns NULL whatever it is given.
  ASSERT_EQ(exports->Functions[3].Address, exports->Functions[4].Address);
  auto callocRealloc = reinterpret_cast<void* (*)(void*, size_t)>(exports->Functions[3].Address);
  char block[8];
  for (auto [pointer, size] : std::vector<std::pair<void*, size_t>>{{nullptr, 0}, {nullptr, 64}, {block, 8}, {block, 0}}) {
    EXPECT_EQ(callocRealloc(pointer, size), nullptr);
  }
  // malloc and free are the kernel pool's, tagged for the shim.
  auto allocate = reinterpret_cast<void* (*)(ULONG)>(exports->Functions[0].Address);
  auto release = reinterpret_cast<void (*)(void*)>(exports->Functions[1].Address);
  size_t before = harness::nt::LivePool().size();
  void* memory = allocate(48);
  ASSERT_NE(memory, nullptr);
  std::vector<harness::nt::PoolBlock> live = harness::nt::LivePool();
  ASSERT_EQ(live.size(), before + 1);
  EXPECT_EQ(live.back().tag, LUMACAP_TAG_CRT);
  EXPECT_EQ(live.back().size, 48u);
  release(memory);
  EXPECT_EQ(harness::nt::LivePool().size(), before);

  ASSERT_NE(version, nullptr);
  EXPECT_EQ(std::u16string(version->FileDescription), u"UVC Camera Streaming Driver");
  EXPECT_FALSE(std::u16string(version->FileVersion).empty());
}

}  // namespace
