// What the driver core and the card layer call of the proximity, peer-to-peer and target-mode sides: the proximity
// and peer-to-peer registry settings, the RF owner and the listen start, the proximity device interface, and the
// answers of a reader that has no proximity client, peer or target session.
#include "service_registry_fixture.h"
#include "usb_stack_fixture.h"

#include "proximity/proximity.h"

#include "machine/io_manager.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{

TEST(PeerToPeerEscapeTest, RefusalsOfTheCommandItselfAnswerBeforeTheDeviceIsAsked)
{
    using Handler = NTSTATUS (*)(PDEVICE_CONTEXT, const UCHAR*, ULONG, PUCHAR, ULONG, PULONG);
    const UCHAR one[] = {1};
    const UCHAR tnf8[] = {8};
    struct Case
    {
        const char* name;
        Handler handler;
        const UCHAR* data = nullptr;
        ULONG length = 0;
        ULONG room = 2;
        NTSTATUS status = STATUS_SUCCESS;
        int statusByte = P2P_ESC_BAD_ARGUMENT;
    };
    const Case cases[] = {
        {.name = "start without room", .handler = P2P_EscStart, .room = 0, .status = STATUS_INVALID_PARAMETER,
         .statusByte = -1},
        {.name = "stop without room", .handler = P2P_EscStop, .room = 0, .status = STATUS_INVALID_PARAMETER,
         .statusByte = -1},
        {.name = "send without room", .handler = P2P_EscSend, .data = one, .length = 1, .room = 0,
         .status = STATUS_INVALID_PARAMETER, .statusByte = -1},
        {.name = "receive without room", .handler = P2P_EscReceive, .room = 0, .status = STATUS_INVALID_PARAMETER,
         .statusByte = -1},
        {.name = "time-outs without room", .handler = P2P_EscTimeouts, .room = 0,
         .status = STATUS_INVALID_PARAMETER, .statusByte = -1},
        {.name = "start with data", .handler = P2P_EscStart, .data = one, .length = 1},
        {.name = "stop with data", .handler = P2P_EscStop, .data = one, .length = 1},
        {.name = "send of nothing", .handler = P2P_EscSend},
        {.name = "send with room for the status alone", .handler = P2P_EscSend, .data = one, .length = 1, .room = 1},
        {.name = "receive without a filter", .handler = P2P_EscReceive},
        {.name = "receive with room for the status alone", .handler = P2P_EscReceive, .data = one, .length = 1,
         .room = 1},
        {.name = "receive with TNF 8", .handler = P2P_EscReceive, .data = tnf8, .length = 1},
        {.name = "time-outs with one byte", .handler = P2P_EscTimeouts, .data = one, .length = 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        UCHAR out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        ULONG length = 2;
        EXPECT_EQ(c.handler(nullptr, c.data, c.length, out, c.room, &length), c.status);
        if (c.statusByte < 0)
        {
            EXPECT_EQ(length, 2u);
            EXPECT_EQ(out[0], 0xAA);
            continue;
        }
        EXPECT_EQ(out[0], c.statusByte);
        EXPECT_EQ(out[1], 0xAA);
        EXPECT_EQ(length, 3u) << "added to what the caller has answered so far";
    }
}

TEST(InertServicesTest, TargetTransferChecksItsArgumentsThenReportsTheLinkDown)
{
    auto device = std::make_unique<DEVICE_CONTEXT>();
    std::memset(device.get(), 0, sizeof *device);
    auto record = std::make_unique<TARGET_MODE_STATE>();
    std::memset(record.get(), 0, sizeof *record);
    const PTARGET_MODE_STATE state = record.get();
    UCHAR buffer[8];
    ULONG received = 7;
    UCHAR chip = 7;
    EXPECT_EQ(TGT_Transfer(nullptr, state, buffer, 1, buffer, 8, &received, &chip, 10, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TGT_Transfer(device.get(), nullptr, buffer, 1, buffer, 8, &received, &chip, 10, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TGT_Transfer(device.get(), state, nullptr, 1, buffer, 8, &received, &chip, 10, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TGT_Transfer(device.get(), state, buffer, 1, nullptr, 8, &received, &chip, 10, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TGT_Transfer(device.get(), state, buffer, 1, buffer, 8, &received, &chip, 10, nullptr),
              STATUS_END_OF_MEDIA);
    EXPECT_EQ(received, 0u);
    EXPECT_FALSE(TGT_IsLinkDown(state)) << "a record not set up has no link to be down";
    EXPECT_FALSE(TGT_IsSessionActive(state));
    state->initialised = 1;
    EXPECT_TRUE(TGT_IsLinkDown(state));
    EXPECT_EQ(TGT_Transfer(device.get(), state, buffer, 1, buffer, 8, &received, &chip, 10, nullptr),
              STATUS_END_OF_MEDIA);
    EXPECT_STREQ(HostNtStatusName(STATUS_END_OF_MEDIA), "STATUS_END_OF_MEDIA");
    EXPECT_STREQ(HostNtStatusName(STATUS_PIPE_DISCONNECTED), "STATUS_PIPE_DISCONNECTED");
}

TEST(InertServicesTest, UpdateStateLeavesNothingEnabled)
{
    for (UCHAR mode : {0, 1})
    {
        SCOPED_TRACE(testing::Message() << "proximity mode " << int(mode));
        auto device = std::make_unique<DEVICE_CONTEXT>();
        std::memset(static_cast<void*>(device.get()), 0, sizeof *device);
        WriteUCharNoFence(&device->proximity.proximityMode, mode);
        device->proximity.anyEntryEnabled = 1;
        device->proximity.tagWritePending = 1;
        NFP_UpdateState(device.get(), FALSE, nullptr);
        // With proximity mode off only the any-entry flag is touched.
        EXPECT_EQ(device->proximity.anyEntryEnabled, 0);
        EXPECT_EQ(device->proximity.tagWritePending, mode ? 0 : 1);
        EXPECT_FALSE(NFP_AnyEntryEnabled(device.get(), FALSE));
        EXPECT_EQ(NFP_FindApduEntry(device.get(), FALSE, 1, FALSE, FALSE), nullptr);
    }
}

// ---- Registry settings of the proximity and peer-to-peer sides ----

using LinkSettingsTest = ServiceRegistryTest;

TEST_F(LinkSettingsTest, ProximityAndPeerSettingsKeepTheirBitsAndRanges)
{
    struct Case
    {
        LONG osCode;
        std::optional<uint32_t> proximity, mode, miu, window;
        ULONG kept, expectedMode = 0, expectedMiu, expectedWindow;
    };
    const Case cases[] = {
        {.osCode = 4, .expectedMiu = 1984, .expectedWindow = 3},
        {.osCode = 4,
         .proximity = 0xFFFFFFFF,
         .mode = 2,
         .miu = 128,
         .window = 15,
         .kept = 0x20,
         .expectedMode = 2,
         .expectedMiu = 128,
         .expectedWindow = 15},
        {.osCode = 4, .proximity = 0x1F, .mode = 3, .miu = 127, .window = 16, .expectedMiu = 1984, .expectedWindow = 3},
        {.osCode = 4,
         .proximity = 0x20,
         .mode = 1,
         .miu = 2175,
         .window = 1,
         .kept = 0x20,
         .expectedMode = 1,
         .expectedMiu = 2175,
         .expectedWindow = 1},
        {.osCode = 4,
         .proximity = 0x20,
         .mode = 1,
         .miu = 2176,
         .window = 0,
         .kept = 0x20,
         .expectedMode = 1,
         .expectedMiu = 1984,
         .expectedWindow = 3},
        // Without the proximity interface nothing is read and a peer's messages go to the escape receiver.
        {.osCode = 3,
         .proximity = 0x20,
         .mode = 1,
         .miu = 200,
         .window = 4,
         .kept = 0xFFFFFFFF,
         .expectedMode = 2,
         .expectedMiu = 200,
         .expectedWindow = 4},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "os " << c.osCode << " 1150 " << c.proximity.value_or(~0u) << " 1170 "
                                        << c.mode.value_or(~0u));
        Set(u"1150", c.proximity);
        Set(u"1170", c.mode);
        Set(u"1175", c.miu);
        Set(u"1176", c.window);
        auto device = NewDevice(kFirstKind);
        device->osVersionCode = c.osCode;
        device->proximity.proximitySettings = 0xFFFFFFFF;
        NFP_ReadSettings(device.get(), TRUE);
        P2P_ReadModeSetting(device.get());
        P2P_ReadLinkSettings(device.get());
        EXPECT_EQ(device->proximity.proximitySettings, c.kept);
        EXPECT_EQ(device->proximity.p2pMode, c.expectedMode);
        EXPECT_EQ(device->proximity.snepMiu, c.expectedMiu);
        EXPECT_EQ(device->proximity.snepReceiveWindow, c.expectedWindow);
        if (c.osCode == 4)
        {
            EXPECT_EQ(machine::TheRegistry().GetDword(kParameters, u"1160"), std::optional<uint32_t>(c.kept))
                << "the kept bit is written back";
            const std::u16string type(device->proximity.nfpApduType, device->proximity.nfpApduTypeBytes / 2 - 1);
            EXPECT_EQ(type, u"Microsoft/NFC");
        }
    }
}

// The listen start's marks are shown with target mode (target_mode_test).
TEST_F(LinkSettingsTest, RfOwner)
{
    auto device = NewDevice(kFirstKind);
    ExInitializeFastMutex(&device->deviceMutex);
    EXPECT_EQ(NFP_GetRfOwner(device.get(), TRUE), &device->worker.deviceClient) << "nobody else: the device itself";
    CLIENT_RECORD smartcard{};
    device->clientTable.clients[16] = &smartcard;
    EXPECT_EQ(NFP_GetRfOwner(device.get(), TRUE), &device->worker.deviceClient) << "smart-card side switched off";
    device->pcsc.smartcardMode = 1;
    EXPECT_EQ(NFP_GetRfOwner(device.get(), FALSE), &smartcard);

}

// ---- The proximity device interface ----

using ProximityInterfaceTest = UsbStackTest;

TEST_F(ProximityInterfaceTest, RegisteredInterfaceIsEnumeratedUntilDisabled)
{
    PDEVICE_CONTEXT context = PlugAndStart();
    ASSERT_NE(context, nullptr) << report_.Describe();
    ASSERT_EQ(NFP_RegisterInterface(context), STATUS_SUCCESS);
    ASSERT_TRUE(context->proximity.interfaceRegistered);
    const std::u16string link(context->proximity.linkName);

    std::vector<machine::io::InterfaceInfo> found = machine::io::Interfaces(&GUID_DEVINTERFACE_NFP, true);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].symbolicLink, link);
    EXPECT_EQ(found[0].instancePath, kReaderInstance);

    // A second start registers the same interface again.
    ASSERT_EQ(NFP_RegisterInterface(context), STATUS_SUCCESS);
    EXPECT_EQ(machine::io::Interfaces(&GUID_DEVINTERFACE_NFP, true).size(), 1u);

    EXPECT_EQ(NFP_DisableInterface(context), STATUS_SUCCESS);
    EXPECT_EQ(context->proximity.interfaceRegistered, 0);
    EXPECT_TRUE(machine::io::Interfaces(&GUID_DEVINTERFACE_NFP, true).empty());
    EXPECT_EQ(machine::io::Interfaces(&GUID_DEVINTERFACE_NFP, false).size(), 1u);
    EXPECT_EQ(NFP_DisableInterface(context), STATUS_SUCCESS); // not enabled: nothing to do
}

} // namespace
