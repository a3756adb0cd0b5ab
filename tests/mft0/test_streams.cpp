// CQELThumb: attributes, stream limits and information, IInspectable.
#include "hstring.h"
#include "plugin_fixture.h"
#include "winstring.h"

namespace {

using mft0test::Ref;

// Each test starts from a transform that Create has already made; t_ is only borrowed from
// pipeline_, so it is valid only while the fixture's pipeline lives.
class Streams : public mft0test::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    ASSERT_EQ(S_OK, pipeline_.Create());
    t_ = pipeline_.Transform();
  }
  IMFTransform* t_ = nullptr;
};

// The transform keeps one attribute store: a null out-pointer is refused with E_INVALIDARG, and
// two successful calls hand back the same object. The store holds exactly three items, of which
// only the async flag's value (1) is checked; the dynamic-format item only has to exist.
TEST_F(Streams, TransformAttributesAreCreatedOnceWithTheirThreeItems) {
  Ref<IMFAttributes> a, b;
  EXPECT_EQ(E_INVALIDARG, t_->GetAttributes(nullptr));
  ASSERT_EQ(S_OK, t_->GetAttributes(a.put()));
  ASSERT_EQ(S_OK, t_->GetAttributes(b.put()));
  EXPECT_EQ(a.get(), b.get());
  UINT32 count = 0, value = 0;
  a->GetCount(&count);
  EXPECT_EQ(3u, count);
  EXPECT_EQ(S_OK, a->GetUINT32(MF_TRANSFORM_ASYNC, &value));
  EXPECT_EQ(1u, value);
  EXPECT_EQ(S_OK, a->GetUINT32(MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, &value));
  WCHAR url[64];
  ASSERT_EQ(S_OK, a->GetString(MFT_ENUM_HARDWARE_URL_Attribute, url, 64, nullptr));
  // The comparison builds a std::u16string from url, which compiles only because WCHAR is a 16-bit
  // character type here.
  EXPECT_EQ(std::u16string(u"QelCameraExtensionMft"), url);
}

// The input and output streams share one store, but only the input getter makes it. The order of
// the calls matters: the output getter is called first so the test sees E_INVALIDARG, and after
// the input getter it returns the same object, which holds two items. Stream 1 is refused on both
// sides.
TEST_F(Streams, OutputStreamAttributesAreTheInputStoreOnceItExists) {
  Ref<IMFAttributes> in, out;
  EXPECT_EQ(E_INVALIDARG, t_->GetOutputStreamAttributes(0, out.put())) << "before the input side made it";
  EXPECT_EQ(MF_E_INVALIDSTREAMNUMBER, t_->GetOutputStreamAttributes(1, out.put()));
  EXPECT_EQ(MF_E_INVALIDSTREAMNUMBER, t_->GetInputStreamAttributes(1, in.put()));
  EXPECT_EQ(E_INVALIDARG, t_->GetInputStreamAttributes(0, nullptr));
  ASSERT_EQ(S_OK, t_->GetInputStreamAttributes(0, in.put()));
  ASSERT_EQ(S_OK, t_->GetOutputStreamAttributes(0, out.put()));
  EXPECT_EQ(in.get(), out.get());
  UINT32 count = 0;
  in->GetCount(&count);
  EXPECT_EQ(2u, count);
}

// A failed creation is passed back to the caller and not remembered as a failure, so the next call
// builds the store and succeeds.
TEST_F(Streams, FailedAttributeCreationIsReturnedAndRetried) {
  Ref<IMFAttributes> a;
  mfharness::FailNext(mfharness::MfFault::CreateAttributes, 0, E_OUTOFMEMORY);
  EXPECT_EQ(E_OUTOFMEMORY, t_->GetAttributes(a.put()));
  EXPECT_EQ(S_OK, t_->GetAttributes(a.put()));
}

// The four stream limits are only checked to add up to 4, and the two counts to add up to 2. For
// AddInputStreams, a nonzero count or a null array gives E_INVALIDARG before the E_NOTIMPL answer.
// DeleteInputStream checks the stream number first. SetOutputBounds accepts any bounds.
TEST_F(Streams, FixedLimitsCountsAndIds) {
  DWORD a = 0, b = 0, c = 0, d = 0;
  EXPECT_EQ(E_POINTER, t_->GetStreamLimits(&a, &b, &c, nullptr));
  ASSERT_EQ(S_OK, t_->GetStreamLimits(&a, &b, &c, &d));
  EXPECT_EQ(1u, a + b + c + d - 3);
  EXPECT_EQ(E_POINTER, t_->GetStreamCount(nullptr, &b));
  ASSERT_EQ(S_OK, t_->GetStreamCount(&a, &b));
  EXPECT_EQ(2u, a + b);
  EXPECT_EQ(E_NOTIMPL, t_->GetStreamIDs(1, &a, 1, &b));
  DWORD ids[1] = {0};
  EXPECT_EQ(E_INVALIDARG, t_->AddInputStreams(1, ids));
  EXPECT_EQ(E_INVALIDARG, t_->AddInputStreams(0, nullptr));
  EXPECT_EQ(E_NOTIMPL, t_->AddInputStreams(0, ids));
  EXPECT_EQ(MF_E_INVALIDSTREAMNUMBER, t_->DeleteInputStream(1));
  EXPECT_EQ(E_NOTIMPL, t_->DeleteInputStream(0));
  EXPECT_EQ(S_OK, t_->SetOutputBounds(5, 1));
  EXPECT_EQ(E_NOTIMPL, t_->ProcessEvent(0, nullptr));
}

TEST_F(Streams, StreamInfoAndStatusCodes) {
  MFT_INPUT_STREAM_INFO in{};
  MFT_OUTPUT_STREAM_INFO out{};
  // The 7 is a sentinel, so the test can see GetInputStatus and GetOutputStatus overwrite it.
  DWORD flags = 7;
  // A null out-pointer gets a different code from each method: E_OUTOFMEMORY for the info and
  // output-status calls, and E_FAIL for GetInputStatus. Stream info is refused with
  // MF_E_TRANSFORM_TYPE_NOT_SET until a type is negotiated.
  EXPECT_EQ(E_OUTOFMEMORY, t_->GetInputStreamInfo(0, nullptr));
  EXPECT_EQ(MF_E_INVALIDSTREAMNUMBER, t_->GetInputStreamInfo(1, &in));
  EXPECT_EQ(MF_E_TRANSFORM_TYPE_NOT_SET, t_->GetInputStreamInfo(0, &in));
  EXPECT_EQ(E_OUTOFMEMORY, t_->GetOutputStreamInfo(0, nullptr));
  EXPECT_EQ(MF_E_INVALIDSTREAMNUMBER, t_->GetOutputStreamInfo(1, &out));
  EXPECT_EQ(MF_E_TRANSFORM_TYPE_NOT_SET, t_->GetOutputStreamInfo(0, &out));
  EXPECT_EQ(E_FAIL, t_->GetInputStatus(0, nullptr));
  EXPECT_EQ(MF_E_INVALIDSTREAMNUMBER, t_->GetInputStatus(1, &flags));
  ASSERT_EQ(S_OK, t_->GetInputStatus(0, &flags));
  EXPECT_EQ(static_cast<DWORD>(MFT_INPUT_STATUS_ACCEPT_DATA), flags);
  EXPECT_EQ(E_OUTOFMEMORY, t_->GetOutputStatus(nullptr));
  ASSERT_EQ(S_OK, t_->GetOutputStatus(&flags));
  EXPECT_EQ(0u, flags);
}

TEST_F(Streams, InspectableAnswers) {
  Ref<IInspectable> inspectable;
  // IInspectable is reached through QueryInterface on the transform itself.
  ASSERT_EQ(S_OK, t_->QueryInterface(IID_IInspectable, reinterpret_cast<void**>(inspectable.put())));
  ULONG count = 9;
  // These are sentinel values that are never dereferenced. They show that GetIids writes a count
  // of 0 and a null array.
  IID* iids = reinterpret_cast<IID*>(1);
  EXPECT_EQ(E_INVALIDARG, inspectable->GetIids(nullptr, &iids));
  ASSERT_EQ(S_OK, inspectable->GetIids(&count, &iids));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(nullptr, iids);
  HSTRING name = reinterpret_cast<HSTRING>(1);
  EXPECT_EQ(E_INVALIDARG, inspectable->GetRuntimeClassName(nullptr));
  ASSERT_EQ(S_OK, inspectable->GetRuntimeClassName(&name));
  // The class name is an empty HSTRING. The caller owns it, so it is deleted here.
  EXPECT_EQ(0u, WindowsGetStringLen(name));
  WindowsDeleteString(name);
  // One failed string creation turns GetRuntimeClassName into E_OUTOFMEMORY.
  comharness::FailNext(comharness::ComFault::CreateString);
  EXPECT_EQ(E_OUTOFMEMORY, inspectable->GetRuntimeClassName(&name));
  // The level starts as FullTrust, so the check shows that GetTrustLevel writes BaseTrust.
  TrustLevel level = FullTrust;
  EXPECT_EQ(E_INVALIDARG, inspectable->GetTrustLevel(nullptr));
  ASSERT_EQ(S_OK, inspectable->GetTrustLevel(&level));
  EXPECT_EQ(BaseTrust, level);
}

}  // namespace
