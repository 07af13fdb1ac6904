// End to end: the real driver in its host process on the factory notebook, asked through
// soundry-sim as another process would ask it.
#include <cstring>
#include <string>
#include <vector>

#include "common/effect_keys.h"
#include "common/records.h"
#include "host_process.h"

namespace driver_test {
namespace {

std::vector<BYTE> Words(std::initializer_list<DWORD> words) {
    std::vector<BYTE> bytes(words.size() * sizeof(DWORD));
    std::memcpy(bytes.data(), std::data(words), bytes.size());
    return bytes;
}

// The codec device identifiers: each character of the two endpoint GUIDs, "/" between them,
// widened to 32 bits.
std::vector<BYTE> CodecDeviceIds(const std::string& first, const std::string& second) {
    const std::string text = first + "/" + second;
    std::vector<BYTE> bytes(msy::kCodecDeviceIdChars * sizeof(DWORD));
    for (std::size_t i = 0; i < text.size() && i < msy::kCodecDeviceIdChars; ++i) bytes[i * 4] = static_cast<BYTE>(text[i]);
    return bytes;
}

constexpr char kSpeakerGuid[] = "{5D0E1A01-2F4B-4C1D-9A6E-3B1F7C500001}";
constexpr char kHeadphoneGuid[] = "{5D0E1A02-2F4B-4C1D-9A6E-3B1F7C500002}";

class FactoryNotebookHost : public HostProcess {
protected:
    void SetUp() override {
        InstallFactoryNotebook();
        StartHost();
    }
};

// What needs no settings model: the codec's endpoints, their information pairs, the versions.
TEST_F(FactoryNotebookHost, CodecDeviceIdsAndInformationPairs) {
    struct Case {
        const char* request;
        std::vector<BYTE> in;
        std::vector<BYTE> out;
    };
    const Case cases[] = {
        {"IOCTL_MSY_GET_RLTK_DEVICE_ID", {}, CodecDeviceIds(kSpeakerGuid, kHeadphoneGuid)},
        {"IOCTL_MSY_GET_INFO", {}, Words({0, 0})},               // the speaker is the default: no headphone
        {"IOCTL_MSY_GET_RLTK_INFO", Words({0}), Words({0, 0})},  // effects enabled on both
        {"IOCTL_MSY_GET_RLTK_INFO", Words({1}), Words({0, 0})},
        {"IOCTL_MSY_GET_SPHP_INFO", Words({0}), Words({0, 0})},
        {"IOCTL_MSY_GET_SPHP_INFO", Words({1}), Words({0, 0})},
        {"IOCTL_MSY_GET_SYDRIVER_VER", {}, Words({0x10000700})},
        {"IOCTL_MSY_GET_VELPLAYERS_API", {}, Words({100})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(SimIoctl(c.request, c.in, msy::find_ioctl(c.request)->output_size), (SimReply{0, 0, Hex(c.out)}));
    }
}

}  // namespace
}  // namespace driver_test
