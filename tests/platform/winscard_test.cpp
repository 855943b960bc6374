// The smart-card service as applications see it, against the smart-card test reader: reader names, status
// changes (cards, readers, time-outs, cancellation), connections and their dispositions, transmissions, the
// results of failed requests, and handles that belong to no one or to another process.
#include "host_test.h"
#include "support/smartcard_test_reader.h"

#include "windows.h"

#include "winscard.h"

#include "um/winscard_host.h"

#include "machine/io_manager.h"
#include "machine/machine.h"
#include "machine/pnp.h"
#include "machine/registry.h"
#include "machine/security.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace std::string_literals;

// The program in C (winscard_c_program.c), built with the ANSI and with the wide names.
extern "C" int winscard_c_program_ansi(const BYTE* apdu, DWORD apduLength, BYTE* answer, DWORD* answerLength,
                                       LONG* failure);
extern "C" int winscard_c_program_wide(const BYTE* apdu, DWORD apduLength, BYTE* answer, DWORD* answerLength,
                                       LONG* failure);

namespace
{

const std::vector<uint8_t> kAtr = {0x3B, 0x8A, 0x80, 0x01, 0x80, 0x31, 0x80, 0x66,
                                   0xB1, 0x84, 0x0C, 0x01, 0x6E, 0x01, 0x83};
const std::u16string kReader0 = u"Testworks Desk Reader 0";
const std::u16string kReader1 = u"Testworks Desk Reader 1";
const BYTE kSelect[] = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};

// Reader and card names are ASCII.
std::string Narrow(const std::u16string& wide)
{
    return std::string(wide.begin(), wide.end());
}

void RunIn(machine::Process* process, const std::function<void()>& body)
{
    machine::ThreadObject* thread = machine::StartThread(process, "app", body);
    machine::JoinThread(thread);
    machine::ReleaseThread(thread);
}

// Runs body on another host thread of the test's process after a virtual delay; Join waits for it.
class Later
{
  public:
    Later(int64_t delay, std::function<void()> body)
        : thread_(machine::StartThread(machine::CurrentProcess(), "later", [delay, body] {
              machine::Sleep100ns(delay);
              body();
          }))
    {
    }
    ~Later() { Join(); }
    void Join()
    {
        if (thread_ == nullptr)
            return;
        machine::JoinThread(thread_);
        machine::ReleaseThread(thread_);
        thread_ = nullptr;
    }

  private:
    machine::ThreadObject* thread_;
};

class WinSCardTest : public HostTest
{
  protected:
    void SetUp() override { screader::Reset(); }

    void TearDown() override
    {
        SCardHostStopService();
        for (machine::pnp::Device* device : devices_)
            if (device != nullptr)
            {
                const machine::pnp::Report report = machine::pnp::RemoveDevice(device);
                EXPECT_TRUE(report.ok()) << report.Describe();
            }
        if (machine::pnp::Driver* driver = machine::pnp::FindDriver(u"tscreader"))
        {
            const machine::pnp::Report report = machine::pnp::UnloadDriver(driver);
            EXPECT_TRUE(report.ok()) << report.Describe();
        }
        machine::io::WaitForDeferredCloses();
    }

    // Plugs and starts one more reader; its index is the order of plugging.
    void Plug()
    {
        const std::u16string instance =
            u"USB\\VID_0C0C&PID_3030\\" + std::u16string(1, char16_t(u'1' + devices_.size()));
        machine::pnp::Report report;
        machine::pnp::Device* device = machine::pnp::CreateDevice(screader::DeviceConfigFor(instance), &report);
        ASSERT_NE(device, nullptr) << report.Describe();
        report = machine::pnp::StartDevice(device);
        ASSERT_TRUE(report.ok()) << report.Describe();
        devices_.push_back(device);
    }

    SCARDCONTEXT Establish()
    {
        SCARDCONTEXT context = 0;
        EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
        return context;
    }

    std::vector<std::u16string> List(SCARDCONTEXT context)
    {
        DWORD length = 0;
        std::vector<std::u16string> names;
        if (SCardListReadersW(context, nullptr, nullptr, &length) != SCARD_S_SUCCESS)
            return names;
        std::u16string list(length, u'\0');
        EXPECT_EQ(SCardListReadersW(context, nullptr, list.data(), &length), SCARD_S_SUCCESS);
        for (size_t at = 0; at < list.size() && list[at] != 0; at = list.find(u'\0', at) + 1)
            names.push_back(list.c_str() + at);
        return names;
    }

    // One reader's state, waited for from `current`.
    LONG Wait(SCARDCONTEXT context, const std::u16string& reader, DWORD current, DWORD timeout, DWORD* event,
              std::vector<uint8_t>* atr = nullptr)
    {
        SCARD_READERSTATEW state{};
        state.szReader = reader.c_str();
        state.dwCurrentState = current;
        const LONG result = SCardGetStatusChangeW(context, timeout, &state, 1);
        *event = state.dwEventState;
        if (atr != nullptr)
            atr->assign(state.rgbAtr, state.rgbAtr + state.cbAtr);
        return result;
    }

    // A context of this process once the card put on the reader is known present.
    SCARDCONTEXT EstablishWithCard(size_t reader)
    {
        screader::InsertCard(reader, kAtr);
        SCARDCONTEXT context = Establish();
        DWORD event = 0;
        EXPECT_EQ(Wait(context, reader == 0 ? kReader0 : kReader1, SCARD_STATE_EMPTY, 1000, &event), SCARD_S_SUCCESS);
        return context;
    }

    // A direct connection to the first reader.
    SCARDHANDLE ConnectDirect(SCARDCONTEXT context)
    {
        SCARDHANDLE card = 0;
        DWORD protocol = 7;
        EXPECT_EQ(SCardConnectW(context, kReader0.c_str(), SCARD_SHARE_DIRECT, 0, &card, &protocol), SCARD_S_SUCCESS);
        EXPECT_EQ(protocol, DWORD(SCARD_PROTOCOL_UNDEFINED));
        return card;
    }

    SCARDHANDLE Connect(SCARDCONTEXT context, DWORD share, DWORD* protocol = nullptr,
                        const std::u16string& reader = kReader0)
    {
        SCARDHANDLE card = 0;
        DWORD active = 0;
        EXPECT_EQ(SCardConnectW(context, reader.c_str(), share, SCARD_PROTOCOL_Tx, &card, &active), SCARD_S_SUCCESS);
        if (protocol != nullptr)
            *protocol = active;
        return card;
    }

    LONG Transmit(SCARDHANDLE card, std::vector<uint8_t>* answer = nullptr, DWORD* answerProtocol = nullptr)
    {
        BYTE buffer[64] = {};
        DWORD length = sizeof buffer;
        SCARD_IO_REQUEST received = {0, sizeof(SCARD_IO_REQUEST)};
        const LONG result = SCardTransmit(card, SCARD_PCI_T1, kSelect, sizeof kSelect, &received, buffer, &length);
        if (answer != nullptr)
            answer->assign(buffer, buffer + (result == SCARD_S_SUCCESS ? length : 0));
        if (answerProtocol != nullptr)
            *answerProtocol = received.dwProtocol;
        return result;
    }

    std::vector<machine::pnp::Device*> devices_;
};

TEST_F(WinSCardTest, ReadersAreNamedFromTheirAttributesNumberedPerNameAndOpenedByTheServiceProcess)
{
    SCARDCONTEXT context = Establish();
    DWORD length = 0;
    EXPECT_EQ(SCardListReadersW(context, nullptr, nullptr, &length), SCARD_E_NO_READERS_AVAILABLE);
    Plug();
    Plug();
    EXPECT_EQ(List(context), (std::vector<std::u16string>{kReader0, kReader1}));

    // The multi-string's length, and a buffer one short of it.
    ASSERT_EQ(SCardListReadersW(context, nullptr, nullptr, &length), SCARD_S_SUCCESS);
    EXPECT_EQ(length, DWORD(kReader0.size() + 1 + kReader1.size() + 1 + 1));
    std::u16string tooShort(length - 1, u'\0');
    DWORD shortLength = length - 1;
    EXPECT_EQ(SCardListReadersW(context, nullptr, tooShort.data(), &shortLength), SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(shortLength, length);

    // One handle per reader, held by the service's process, which sends every request.
    for (size_t device : {0u, 1u})
    {
        EXPECT_EQ(screader::OpenCount(device), 1);
        EXPECT_NE(screader::LastRequestProcess(device), GetCurrentProcessId());
        EXPECT_NE(screader::LastRequestProcess(device), 0u);
    }
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

TEST_F(WinSCardTest, StatusChangeReportsArrivalAndRemovalCountingEventsAndTheAtrOnceConnected)
{
    Plug();
    SCARDCONTEXT context = Establish();
    DWORD event = 0;
    // Unaware: the state comes back at once.
    ASSERT_EQ(Wait(context, kReader0, SCARD_STATE_UNAWARE, 0, &event), SCARD_S_SUCCESS);
    EXPECT_EQ(event, DWORD(SCARD_STATE_EMPTY | SCARD_STATE_CHANGED));

    const int64_t start = machine::Now();
    {
        Later insert(Ms(300), [] { screader::InsertCard(0, kAtr); });
        ASSERT_EQ(Wait(context, kReader0, SCARD_STATE_EMPTY, INFINITE, &event), SCARD_S_SUCCESS);
    }
    EXPECT_GE(machine::Now() - start, Ms(300));
    EXPECT_EQ(event, DWORD(1 << 16 | SCARD_STATE_PRESENT | SCARD_STATE_CHANGED));

    // The service powers an arriving card: its ATR comes with the state before anyone connects. The connection
    // shows.
    std::vector<uint8_t> atr;
    ASSERT_EQ(Wait(context, kReader0, event & ~DWORD(SCARD_STATE_CHANGED), 0, &event, &atr), SCARD_E_TIMEOUT);
    EXPECT_EQ(atr, kAtr);
    EXPECT_EQ(screader::TakeLog(0), (std::vector<std::string>{"POWER 1"}));
    atr.clear();
    SCARDHANDLE card = Connect(context, SCARD_SHARE_SHARED);
    ASSERT_EQ(Wait(context, kReader0, 1 << 16 | SCARD_STATE_PRESENT, 0, &event, &atr), SCARD_S_SUCCESS);
    EXPECT_EQ(event, DWORD(1 << 16 | SCARD_STATE_PRESENT | SCARD_STATE_INUSE | SCARD_STATE_CHANGED));
    EXPECT_EQ(atr, kAtr);

    {
        Later remove(Ms(50), [] { screader::RemoveCard(0); });
        ASSERT_EQ(Wait(context, kReader0, event & ~DWORD(SCARD_STATE_CHANGED), 1000, &event), SCARD_S_SUCCESS);
    }
    EXPECT_EQ(event, DWORD(2 << 16 | SCARD_STATE_EMPTY | SCARD_STATE_CHANGED));
    EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

TEST_F(WinSCardTest, StatusChangeEndsByTimeOutCancelOrReaderArrival)
{
    SCARDCONTEXT context = Establish();
    DWORD event = 0;

    // Nothing changes: the time-out, in virtual time.
    SCARD_READERSTATEW pnp{};
    pnp.szReader = u"\\\\?PnP?\\Notification";
    pnp.dwCurrentState = 0;
    const int64_t start = machine::Now();
    EXPECT_EQ(SCardGetStatusChangeW(context, 2000, &pnp, 1), SCARD_E_TIMEOUT);
    EXPECT_GE(machine::Now() - start, Ms(2000));

    // SCardCancel from another thread of the process.
    {
        Later cancel(Ms(20), [context] { EXPECT_EQ(SCardCancel(context), SCARD_S_SUCCESS); });
        EXPECT_EQ(SCardGetStatusChangeW(context, INFINITE, &pnp, 1), SCARD_E_CANCELLED);
    }
    // ...which ends only the waits that ran then.
    EXPECT_EQ(SCardGetStatusChangeW(context, 10, &pnp, 1), SCARD_E_TIMEOUT);

    // A reader plugged while the notification entry waits.
    {
        Later plug(Ms(500), [this] { Plug(); });
        EXPECT_EQ(SCardGetStatusChangeW(context, 5000, &pnp, 1), SCARD_S_SUCCESS);
    }
    EXPECT_EQ(pnp.dwEventState, DWORD(1 << 16 | SCARD_STATE_CHANGED));
    EXPECT_EQ(Wait(context, u"No Such Reader 0", SCARD_STATE_EMPTY, 0, &event), SCARD_S_SUCCESS);
    EXPECT_EQ(event, DWORD(SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE | SCARD_STATE_CHANGED));
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

TEST_F(WinSCardTest, ConnectPowersOnceAndTransmitCarriesTheProtocolHeader)
{
    Plug();
    SCARDCONTEXT context = Establish();
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    EXPECT_EQ(SCardConnectW(context, kReader0.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, &card, &protocol),
              SCARD_E_NO_SMARTCARD);
    EXPECT_EQ(
        SCardConnectW(context, u"Testworks Desk Reader 7", SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, &card, &protocol),
        SCARD_E_UNKNOWN_READER);
    screader::InsertCard(0, kAtr);
    DWORD event = 0;
    ASSERT_EQ(Wait(context, kReader0, SCARD_STATE_EMPTY, 1000, &event), SCARD_S_SUCCESS);
    screader::TakeLog(0);

    SCARDHANDLE first = Connect(context, SCARD_SHARE_SHARED, &protocol);
    EXPECT_EQ(protocol, DWORD(SCARD_PROTOCOL_T1));
    SCARDHANDLE second = Connect(context, SCARD_SHARE_SHARED);
    EXPECT_EQ(SCardConnectW(context, kReader0.c_str(), SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_Tx, &card, &protocol),
              SCARD_E_SHARING_VIOLATION);
    std::vector<uint8_t> answer;
    DWORD answerProtocol = 0;
    ASSERT_EQ(Transmit(second, &answer, &answerProtocol), SCARD_S_SUCCESS);
    EXPECT_EQ(answer, (std::vector<uint8_t>{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x90, 0x00}));
    EXPECT_EQ(answerProtocol, DWORD(SCARD_PROTOCOL_T1));
    // A header of another protocol than the active one.
    BYTE buffer[16];
    DWORD length = sizeof buffer;
    EXPECT_EQ(SCardTransmit(first, SCARD_PCI_T0, kSelect, sizeof kSelect, nullptr, buffer, &length),
              SCARD_E_PROTO_MISMATCH);
    // The card was powered as it arrived: the first connection only selects the protocol.
    EXPECT_EQ(screader::TakeLog(0), (std::vector<std::string>{"SET_PROTOCOL 3", "TRANSMIT 2 00 A4 04 00 02 3F 00"}));

    // Status and the ATR attribute come from what the connection learnt.
    WCHAR names[64];
    DWORD namesLength = 64;
    DWORD state = 0;
    BYTE atr[36];
    DWORD atrLength = sizeof atr;
    ASSERT_EQ(SCardStatusW(first, names, &namesLength, &state, &protocol, atr, &atrLength), SCARD_S_SUCCESS);
    EXPECT_EQ(std::u16string(names), kReader0);
    EXPECT_EQ(namesLength, DWORD(kReader0.size() + 2));
    EXPECT_EQ(state, DWORD(SCARD_SPECIFIC));
    EXPECT_EQ(std::vector<uint8_t>(atr, atr + atrLength), kAtr);
    atrLength = 0;
    EXPECT_EQ(SCardGetAttrib(first, SCARD_ATTR_ATR_STRING, nullptr, &atrLength), SCARD_S_SUCCESS);
    EXPECT_EQ(atrLength, DWORD(kAtr.size()));
    BYTE vendor[32];
    DWORD vendorLength = sizeof vendor;
    ASSERT_EQ(SCardGetAttrib(first, SCARD_ATTR_VENDOR_NAME, vendor, &vendorLength), SCARD_S_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vendor), vendorLength), "Testworks");
    // A short buffer learns the length it needs; a length far beyond the buffer still gets only the value.
    vendorLength = 4;
    EXPECT_EQ(SCardGetAttrib(first, SCARD_ATTR_VENDOR_NAME, vendor, &vendorLength), SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(vendorLength, DWORD(9));
    vendorLength = 0xFFFFFF00u;
    EXPECT_EQ(SCardGetAttrib(first, SCARD_ATTR_VENDOR_NAME, vendor, &vendorLength), SCARD_S_SUCCESS);
    EXPECT_EQ(vendorLength, DWORD(9));

    // Either length of SCardStatusW may ask the call to allocate: the pointer goes where the buffer argument points
    // and nothing beyond it is written.
    for (int autoallocated : {0, 1})
    {
        struct
        {
            void* pointer;
            uint8_t canary[64];
        } slot;
        slot.pointer = nullptr;
        std::memset(slot.canary, 0xAA, sizeof slot.canary);
        DWORD slotLength = SCARD_AUTOALLOCATE;
        DWORD otherLength = sizeof atr;
        const LONG result = autoallocated == 0 ? SCardStatusW(first, reinterpret_cast<LPWSTR>(&slot.pointer),
                                                              &slotLength, nullptr, nullptr, atr, &otherLength)
                                               : SCardStatusW(first, nullptr, nullptr, nullptr, nullptr,
                                                              reinterpret_cast<LPBYTE>(&slot.pointer), &slotLength);
        EXPECT_EQ(result, SCARD_S_SUCCESS) << autoallocated;
        EXPECT_NE(slot.pointer, nullptr) << autoallocated;
        EXPECT_EQ(std::vector<uint8_t>(slot.canary, slot.canary + 64), std::vector<uint8_t>(64, 0xAA)) << autoallocated;
        EXPECT_EQ(slotLength, autoallocated == 0 ? DWORD(kReader0.size() + 2) : DWORD(kAtr.size())) << autoallocated;
        EXPECT_EQ(SCardFreeMemory(context, slot.pointer), SCARD_S_SUCCESS) << autoallocated;
    }

    // Dispositions: a reset shows on the other connection until it reconnects; unpower waits for the last one.
    EXPECT_EQ(SCardDisconnect(first, SCARD_RESET_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(Transmit(second), SCARD_W_RESET_CARD);
    EXPECT_EQ(SCardReconnect(second, SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, SCARD_LEAVE_CARD, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(Transmit(second), SCARD_S_SUCCESS);
    SCARDHANDLE third = Connect(context, SCARD_SHARE_SHARED);
    EXPECT_EQ(SCardDisconnect(third, SCARD_UNPOWER_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardDisconnect(second, SCARD_UNPOWER_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardDisconnect(second, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
    SCARDHANDLE fourth = Connect(context, SCARD_SHARE_EXCLUSIVE);
    EXPECT_EQ(SCardDisconnect(fourth, SCARD_EJECT_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(screader::TakeLog(0),
              (std::vector<std::string>{"POWER 2", "SET_PROTOCOL 2", "TRANSMIT 2 00 A4 04 00 02 3F 00", "POWER 0",
                                        "POWER 1", "SET_PROTOCOL 3", "EJECT"}));
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

TEST_F(WinSCardTest, ReconnectDoesWhatItsInitialisationAsksAndResetsTheOtherConnections)
{
    Plug();
    SCARDCONTEXT context = EstablishWithCard(0);
    SCARDHANDLE card = Connect(context, SCARD_SHARE_SHARED);
    SCARDHANDLE other = Connect(context, SCARD_SHARE_SHARED);
    const struct
    {
        DWORD initialization;
        DWORD protocols;
        std::vector<std::string> requests;
        LONG otherAfter;
    } cases[] = {
        {SCARD_LEAVE_CARD, SCARD_PROTOCOL_Tx, {}, SCARD_S_SUCCESS},
        {SCARD_RESET_CARD, SCARD_PROTOCOL_T1, {"POWER 2", "SET_PROTOCOL 2"}, SCARD_W_RESET_CARD},
        {SCARD_UNPOWER_CARD, SCARD_PROTOCOL_Tx, {"POWER 0", "POWER 1", "SET_PROTOCOL 3"}, SCARD_W_RESET_CARD},
    };
    for (const auto& entry : cases)
    {
        screader::TakeLog(0);
        DWORD protocol = 0;
        EXPECT_EQ(SCardReconnect(card, SCARD_SHARE_SHARED, entry.protocols, entry.initialization, &protocol),
                  SCARD_S_SUCCESS);
        EXPECT_EQ(protocol, DWORD(SCARD_PROTOCOL_T1));
        EXPECT_EQ(screader::TakeLog(0), entry.requests) << entry.initialization;
        EXPECT_EQ(Transmit(card), SCARD_S_SUCCESS) << entry.initialization;
        EXPECT_EQ(Transmit(other), entry.otherAfter) << entry.initialization;
        EXPECT_EQ(SCardReconnect(other, SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, SCARD_LEAVE_CARD, &protocol),
                  SCARD_S_SUCCESS);
    }
    // Exclusive while another connection stays: refused.
    DWORD protocol = 0;
    EXPECT_EQ(SCardReconnect(card, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_Tx, SCARD_LEAVE_CARD, &protocol),
              SCARD_E_SHARING_VIOLATION);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

TEST_F(WinSCardTest, DirectConnectionNeedsNoCardAndPassesControlCodesAsTheyAre)
{
    Plug();
    SCARDCONTEXT context = Establish();
    SCARDHANDLE direct = ConnectDirect(context);
    const BYTE escape[3] = {0xC0, 0x01, 0x02};
    BYTE out[8];
    DWORD returned = 0;
    EXPECT_EQ(SCardControl(direct, IOCTL_CCID_ESCAPE, escape, sizeof escape, out, sizeof out, &returned),
              SCARD_S_SUCCESS);
    EXPECT_EQ(returned, DWORD(3));
    // The driver's own result, as the Win32 error it stands for.
    EXPECT_EQ(SCardControl(direct, SCARD_CTL_CODE(3600), nullptr, 0, out, sizeof out, &returned),
              LONG(ERROR_INVALID_FUNCTION));
    // The reader's tracking requests are the service's own.
    for (DWORD tracking : {DWORD(IOCTL_SMARTCARD_IS_PRESENT), DWORD(IOCTL_SMARTCARD_IS_ABSENT)})
        EXPECT_EQ(SCardControl(direct, tracking, nullptr, 0, nullptr, 0, &returned), SCARD_E_INVALID_PARAMETER)
            << std::hex << tracking;
    EXPECT_EQ(screader::TakeLog(0), (std::vector<std::string>{"ESCAPE 3"}));
    EXPECT_EQ(SCardDisconnect(direct, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

TEST_F(WinSCardTest, DriverFailuresOfATransmitMapToTheirResults)
{
    Plug();
    SCARDCONTEXT context = EstablishWithCard(0);
    SCARDHANDLE card = Connect(context, SCARD_SHARE_SHARED);
    const struct
    {
        NTSTATUS status;
        LONG result;
    } cases[] = {
        {STATUS_IO_TIMEOUT, SCARD_F_COMM_ERROR},
        {STATUS_DEVICE_BUSY, SCARD_E_SHARING_VIOLATION},
        {STATUS_BUFFER_TOO_SMALL, SCARD_E_INSUFFICIENT_BUFFER},
        {STATUS_NO_MEDIA, SCARD_W_REMOVED_CARD},
        {STATUS_INVALID_DEVICE_STATE, SCARD_E_NOT_READY},
        {STATUS_NOT_SUPPORTED, LONG(ERROR_NOT_SUPPORTED)},
        {STATUS_INVALID_DEVICE_REQUEST, LONG(ERROR_INVALID_FUNCTION)},
    };
    for (const auto& entry : cases)
    {
        screader::FailNextTransmit(0, entry.status);
        EXPECT_EQ(Transmit(card), entry.result) << std::hex << ULONG(entry.status);
        EXPECT_EQ(Transmit(card), SCARD_S_SUCCESS) << std::hex << ULONG(entry.status);
    }

    // Lengths that do not fit a request with its header are refused before anything is sent; a receive length
    // beyond any answer is only room.
    const struct
    {
        DWORD sendLength;
        DWORD receiveLength;
        LONG result;
    } lengths[] = {
        {0xFFFFFFF8u, 64, SCARD_E_INVALID_PARAMETER}, // wraps with the header to nothing
        {65545, 64, SCARD_E_INVALID_PARAMETER},       // longer than an extended APDU
        {sizeof kSelect, 0xFFFFFFF9u, SCARD_S_SUCCESS},
        {sizeof kSelect, 0xFFFFFF00u, SCARD_S_SUCCESS},
    };
    screader::TakeLog(0);
    for (const auto& entry : lengths)
    {
        BYTE buffer[64] = {};
        DWORD length = entry.receiveLength;
        EXPECT_EQ(SCardTransmit(card, SCARD_PCI_T1, kSelect, entry.sendLength, nullptr, buffer, &length), entry.result)
            << entry.sendLength << " " << entry.receiveLength;
        if (entry.result == SCARD_S_SUCCESS)
        {
            EXPECT_EQ(length, DWORD(sizeof kSelect + 2));
        }
    }
    EXPECT_EQ(screader::TakeLog(0),
              (std::vector<std::string>{"TRANSMIT 2 00 A4 04 00 02 3F 00", "TRANSMIT 2 00 A4 04 00 02 3F 00"}));
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

TEST_F(WinSCardTest, AfterTheCardLeftTheOldHandleReportsRemovedUntilReconnected)
{
    Plug();
    SCARDCONTEXT context = EstablishWithCard(0);
    DWORD event = 0;
    SCARDHANDLE card = Connect(context, SCARD_SHARE_SHARED);
    ASSERT_EQ(Transmit(card), SCARD_S_SUCCESS);
    screader::RemoveCard(0);
    ASSERT_EQ(Wait(context, kReader0, SCARD_STATE_PRESENT | SCARD_STATE_INUSE, 1000, &event), SCARD_S_SUCCESS);
    EXPECT_EQ(event & 0xFFFF, DWORD(SCARD_STATE_EMPTY | SCARD_STATE_CHANGED));

    DWORD state = 0;
    BYTE attribute[8];
    DWORD attributeLength = sizeof attribute;
    EXPECT_EQ(Transmit(card), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(SCardStatusW(card, nullptr, nullptr, &state, nullptr, nullptr, nullptr), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(SCardGetAttrib(card, SCARD_ATTR_ATR_STRING, attribute, &attributeLength), SCARD_W_REMOVED_CARD);
    DWORD protocol = 0;
    EXPECT_EQ(SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, SCARD_LEAVE_CARD, &protocol),
              SCARD_E_NO_SMARTCARD);

    // A card back in the reader is another card for the old handle, until it reconnects.
    screader::InsertCard(0, kAtr);
    ASSERT_EQ(Wait(context, kReader0, event & ~DWORD(SCARD_STATE_CHANGED), 1000, &event), SCARD_S_SUCCESS);
    EXPECT_EQ(Transmit(card), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, SCARD_LEAVE_CARD, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(Transmit(card), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

TEST_F(WinSCardTest, ContextsAndCardsBelongToTheirProcessAndDieWithTheirContext)
{
    Plug();
    SCARDCONTEXT context = EstablishWithCard(0);
    DWORD event = 0;
    SCARDHANDLE card = Connect(context, SCARD_SHARE_EXCLUSIVE);

    // Another process: its own context works, the first process's handles are not its own, and the exclusive
    // connection holds the card against it.
    machine::Process* other = machine::CreateProcess("second-app");
    RunIn(other, [&] {
        EXPECT_EQ(SCardIsValidContext(context), SCARD_E_INVALID_HANDLE);
        EXPECT_EQ(Transmit(card), SCARD_E_INVALID_HANDLE);
        EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
        SCARDCONTEXT own = Establish();
        EXPECT_EQ(List(own), (std::vector<std::u16string>{kReader0}));
        SCARDHANDLE mine = 0;
        DWORD protocol = 0;
        EXPECT_EQ(SCardConnectW(own, kReader0.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, &mine, &protocol),
                  SCARD_E_SHARING_VIOLATION);
        EXPECT_EQ(SCardReleaseContext(own), SCARD_S_SUCCESS);
    });
    EXPECT_EQ(Transmit(card), SCARD_S_SUCCESS);

    // Releasing the context ends its connections and every later use of it.
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
    EXPECT_EQ(Transmit(card), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(SCardIsValidContext(context), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_E_INVALID_HANDLE);
    DWORD length = 0;
    EXPECT_EQ(SCardListReadersW(context, nullptr, nullptr, &length), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(Wait(context, kReader0, SCARD_STATE_EMPTY, 0, &event), SCARD_E_INVALID_HANDLE);
    RunIn(other, [&] {
        SCARDCONTEXT own = Establish();
        SCARDHANDLE mine = 0;
        DWORD protocol = 0;
        EXPECT_EQ(SCardConnectW(own, kReader0.c_str(), SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_Tx, &mine, &protocol),
                  SCARD_S_SUCCESS);
        EXPECT_EQ(Transmit(mine), SCARD_S_SUCCESS);
        EXPECT_EQ(SCardReleaseContext(own), SCARD_S_SUCCESS);
    });
}

TEST_F(WinSCardTest, AProcessThatEndsLeavesNoContextOrConnectionBehind)
{
    Plug();
    SCARDCONTEXT context = EstablishWithCard(0);
    DWORD event = 0;
    machine::Process* other = machine::CreateProcess("ends");
    SCARDCONTEXT theirs = 0;
    RunIn(other, [&] {
        theirs = Establish();
        SCARDHANDLE mine = 0;
        DWORD protocol = 0;
        EXPECT_EQ(SCardConnectW(theirs, kReader0.c_str(), SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_Tx, &mine, &protocol),
                  SCARD_S_SUCCESS);
    });
    ASSERT_EQ(Wait(context, kReader0, SCARD_STATE_UNAWARE, 0, &event), SCARD_S_SUCCESS);
    EXPECT_NE(event & SCARD_STATE_EXCLUSIVE, 0u);
    screader::TakeLog(0);
    machine::TerminateProcess(other);

    // Its exclusive connection went as with SCARD_RESET_CARD, at once: the card was reset with the protocol it
    // had, and is there for the next process.
    machine::Sleep100ns(Ms(1));
    EXPECT_EQ(screader::TakeLog(0), (std::vector<std::string>{"POWER 2", "SET_PROTOCOL 2"}));
    SCARDHANDLE card = Connect(context, SCARD_SHARE_EXCLUSIVE);
    EXPECT_EQ(Transmit(card), SCARD_S_SUCCESS);
    EXPECT_EQ(screader::TakeLog(0), (std::vector<std::string>{"TRANSMIT 2 00 A4 04 00 02 3F 00"}));
    EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

TEST_F(WinSCardTest, AReaderThatLeavesBecomesUnknownAndItsHandleIsClosed)
{
    Plug();
    Plug();
    SCARDCONTEXT context = EstablishWithCard(1);
    DWORD event = 0;
    SCARDHANDLE card = Connect(context, SCARD_SHARE_SHARED, nullptr, kReader1);

    const machine::pnp::Report report = machine::pnp::SurpriseRemove(devices_[1]);
    ASSERT_TRUE(report.ok()) << report.Describe();
    ASSERT_EQ(Wait(context, kReader1, event & ~DWORD(SCARD_STATE_CHANGED), 1000, &event), SCARD_S_SUCCESS);
    EXPECT_EQ(event, DWORD(SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE | SCARD_STATE_CHANGED));
    EXPECT_EQ(Transmit(card), SCARD_E_READER_UNAVAILABLE);
    EXPECT_EQ(List(context), (std::vector<std::u16string>{kReader0}));
    // The service let go of the device, so its removal completes.
    machine::io::WaitForDeferredCloses();
    EXPECT_EQ(screader::OpenCount(1), 0);
    const machine::pnp::Report removed = machine::pnp::RemoveDevice(devices_[1]);
    EXPECT_TRUE(removed.ok()) << removed.Describe();
    devices_[1] = nullptr;
    EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);

    // A reader of the same name arriving later takes the free number.
    Plug();
    EXPECT_EQ(List(context), (std::vector<std::u16string>{kReader0, kReader1}));
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

TEST_F(WinSCardTest, StoppingTheServiceEndsWaitsAndLetsReadersGoAndTheNextContextStartsItAgain)
{
    Plug();
    SCARDCONTEXT context = Establish();
    EXPECT_EQ(screader::OpenCount(0), 1);
    {
        Later stop(Ms(100), [] { SCardHostStopService(); });
        DWORD event = 0;
        EXPECT_EQ(Wait(context, kReader0, SCARD_STATE_EMPTY, INFINITE, &event), SCARD_E_SERVICE_STOPPED);
    }
    machine::io::WaitForDeferredCloses();
    EXPECT_EQ(screader::OpenCount(0), 0);
    EXPECT_EQ(SCardIsValidContext(context), SCARD_E_INVALID_HANDLE);
    SCARDCONTEXT again = Establish();
    EXPECT_EQ(List(again), (std::vector<std::u16string>{kReader0}));
    EXPECT_EQ(screader::OpenCount(0), 1);
    EXPECT_EQ(SCardReleaseContext(again), SCARD_S_SUCCESS);
}

// What the service allocates for SCARD_AUTOALLOCATE is what the call would have copied, and belongs to the context.
TEST_F(WinSCardTest, EveryCallThatTakesAutoallocateGivesTheValueInMemoryOfTheContext)
{
    Plug();
    SCARDCONTEXT context = EstablishWithCard(0);
    SCARDHANDLE card = Connect(context, SCARD_SHARE_SHARED);
    // Each row's call, once into a buffer of its own and once allocated: (buffer or pointer slot, length).
    const struct
    {
        const char* name;
        std::function<LONG(void*, DWORD*)> call;
        size_t unit; // bytes per counted item
    } rows[] = {
        {.name = "SCardListReadersA",
         .call = [&](void* out, DWORD* n) { return SCardListReadersA(context, nullptr, static_cast<LPSTR>(out), n); },
         .unit = 1},
        {.name = "SCardListReadersW",
         .call = [&](void* out, DWORD* n) { return SCardListReadersW(context, nullptr, static_cast<LPWSTR>(out), n); },
         .unit = 2},
        {.name = "SCardListReaderGroupsA",
         .call = [&](void* out, DWORD* n) { return SCardListReaderGroupsA(context, static_cast<LPSTR>(out), n); },
         .unit = 1},
        {.name = "SCardListReaderGroupsW",
         .call = [&](void* out, DWORD* n) { return SCardListReaderGroupsW(context, static_cast<LPWSTR>(out), n); },
         .unit = 2},
        {.name = "SCardStatusA names",
         .call = [&](void* out, DWORD* n) {
             return SCardStatusA(card, static_cast<LPSTR>(out), n, nullptr, nullptr, nullptr, nullptr);
         },
         .unit = 1},
        {.name = "SCardStatusW names",
         .call = [&](void* out, DWORD* n) {
             return SCardStatusW(card, static_cast<LPWSTR>(out), n, nullptr, nullptr, nullptr, nullptr);
         },
         .unit = 2},
        {.name = "SCardStatusW ATR",
         .call = [&](void* out, DWORD* n) {
             return SCardStatusW(card, nullptr, nullptr, nullptr, nullptr, static_cast<LPBYTE>(out), n);
         },
         .unit = 1},
        {.name = "SCardGetAttrib of the driver",
         .call = [&](void* out, DWORD* n) {
             return SCardGetAttrib(card, SCARD_ATTR_VENDOR_NAME, static_cast<LPBYTE>(out), n);
         },
         .unit = 1},
        {.name = "SCardGetAttrib of the service",
         .call = [&](void* out, DWORD* n) {
             return SCardGetAttrib(card, SCARD_ATTR_DEVICE_FRIENDLY_NAME_W, static_cast<LPBYTE>(out), n);
         },
         .unit = 1},
    };
    for (const auto& row : rows)
    {
        uint8_t copied[256] = {};
        DWORD copiedLength = sizeof copied / row.unit;
        ASSERT_EQ(row.call(copied, &copiedLength), SCARD_S_SUCCESS) << row.name;
        void* allocated = nullptr;
        DWORD allocatedLength = SCARD_AUTOALLOCATE;
        ASSERT_EQ(row.call(&allocated, &allocatedLength), SCARD_S_SUCCESS) << row.name;
        ASSERT_NE(allocated, nullptr) << row.name;
        EXPECT_EQ(allocatedLength, copiedLength) << row.name;
        EXPECT_EQ(std::memcmp(allocated, copied, copiedLength * row.unit), 0) << row.name;
        EXPECT_EQ(SCardFreeMemory(context, allocated), SCARD_S_SUCCESS) << row.name;
        EXPECT_EQ(SCardFreeMemory(context, allocated), SCARD_E_INVALID_PARAMETER) << row.name;
        // Without a place for the pointer there is nothing to allocate into.
        allocatedLength = SCARD_AUTOALLOCATE;
        EXPECT_EQ(row.call(nullptr, &allocatedLength), SCARD_E_INVALID_PARAMETER) << row.name;
    }

    // Memory of one context is not another's to free; what a context still holds goes with its release.
    SCARDCONTEXT other = Establish();
    LPWSTR list = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardListReadersW(context, nullptr, reinterpret_cast<LPWSTR>(&list), &length), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardFreeMemory(other, list), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(SCardFreeMemory(other, nullptr), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardReleaseContext(other), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardFreeMemory(context, list), SCARD_E_INVALID_HANDLE);
}

TEST_F(WinSCardTest, EveryReaderIsInTheDefaultGroupAndTheGroupsThatNameAllReaders)
{
    Plug();
    Plug();
    SCARDCONTEXT context = Establish();
    char groups[64];
    DWORD groupsLength = sizeof groups;
    ASSERT_EQ(SCardListReaderGroupsA(context, groups, &groupsLength), SCARD_S_SUCCESS);
    EXPECT_EQ(std::string(groups, groupsLength), std::string("SCard$DefaultReaders\0\0", 22));
    WCHAR wideGroups[64];
    groupsLength = 64;
    ASSERT_EQ(SCardListReaderGroupsW(context, wideGroups, &groupsLength), SCARD_S_SUCCESS);
    EXPECT_EQ(std::u16string(wideGroups, groupsLength), std::u16string(u"SCard$DefaultReaders\0\0", 22));

    const std::string both = "Testworks Desk Reader 0\0Testworks Desk Reader 1\0\0"s;
    const struct
    {
        const char* groups; // a multi-string; null asks for every reader
        size_t groupsLength;
        LONG result;
    } rows[] = {
        {.groups = nullptr, .groupsLength = 0, .result = SCARD_S_SUCCESS},
        {.groups = SCARD_DEFAULT_READERS_A, .groupsLength = 22, .result = SCARD_S_SUCCESS},
        {.groups = SCARD_ALL_READERS_A, .groupsLength = 18, .result = SCARD_S_SUCCESS},
        {.groups = SCARD_LOCAL_READERS_A, .groupsLength = 20, .result = SCARD_S_SUCCESS},
        {.groups = SCARD_SYSTEM_READERS_A, .groupsLength = 21, .result = SCARD_S_SUCCESS},
        {.groups = "scard$defaultreaders\0", .groupsLength = 22, .result = SCARD_S_SUCCESS},
        {.groups = "Door Readers\0SCard$AllReaders\0", .groupsLength = 31, .result = SCARD_S_SUCCESS},
        {.groups = "Door Readers\0", .groupsLength = 14, .result = SCARD_E_NO_READERS_AVAILABLE},
        {.groups = "\0", .groupsLength = 1, .result = SCARD_S_SUCCESS},
    };
    for (const auto& row : rows)
    {
        char readers[128];
        DWORD readersLength = sizeof readers;
        EXPECT_EQ(SCardListReadersA(context, row.groups, readers, &readersLength), row.result) << row.groupsLength;
        if (row.result == SCARD_S_SUCCESS)
        {
            EXPECT_EQ(std::string(readers, readersLength), both) << row.groupsLength;
        }
        // The wide call reads the same groups.
        std::u16string wide;
        for (size_t i = 0; row.groups != nullptr && i < row.groupsLength; ++i)
            wide += char16_t(row.groups[i]);
        WCHAR wideReaders[128];
        readersLength = 128;
        EXPECT_EQ(SCardListReadersW(context, row.groups != nullptr ? wide.c_str() : nullptr, wideReaders,
                                    &readersLength),
                  row.result)
            << row.groupsLength;
    }
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

// Process A holds a transaction on a shared connection; process B's transmit on its own shared connection waits
// for it, and finds what A's disposition left.
TEST_F(WinSCardTest, ATransactionHoldsTheCardAgainstAnotherProcessUntilItsDispositionEndsIt)
{
    Plug();
    SCARDCONTEXT context = EstablishWithCard(0);
    const struct
    {
        DWORD disposition;
        LONG otherResult;           // B's transmit that waited
        LONG holderResult;          // A's next transmit
        std::vector<std::string> log; // what the reader was asked from the end of A's transaction
    } rows[] = {
        {.disposition = SCARD_LEAVE_CARD,
         .otherResult = SCARD_S_SUCCESS,
         .holderResult = SCARD_S_SUCCESS,
         .log = {"TRANSMIT 2 00 A4 04 00 02 3F 00", "TRANSMIT 2 00 A4 04 00 02 3F 00"}},
        {.disposition = SCARD_RESET_CARD,
         .otherResult = SCARD_W_RESET_CARD,
         .holderResult = SCARD_S_SUCCESS,
         .log = {"POWER 2", "SET_PROTOCOL 2", "TRANSMIT 2 00 A4 04 00 02 3F 00"}},
        {.disposition = SCARD_UNPOWER_CARD,
         .otherResult = SCARD_W_RESET_CARD,
         .holderResult = SCARD_W_UNPOWERED_CARD,
         .log = {"POWER 0"}},
        {.disposition = SCARD_EJECT_CARD,
         .otherResult = SCARD_S_SUCCESS,
         .holderResult = SCARD_S_SUCCESS,
         .log = {"EJECT", "TRANSMIT 2 00 A4 04 00 02 3F 00", "TRANSMIT 2 00 A4 04 00 02 3F 00"}},
    };
    machine::Process* other = machine::CreateProcess("second-app");
    for (const auto& row : rows)
    {
        SCARDHANDLE holder = Connect(context, SCARD_SHARE_SHARED);
        ASSERT_EQ(SCardBeginTransaction(holder), SCARD_S_SUCCESS) << row.disposition;
        LONG otherResult = 0;
        int64_t otherDone = 0;
        machine::ThreadObject* thread = machine::StartThread(other, "app", [&] {
            SCARDCONTEXT own = Establish();
            // Connecting needs no turn; sending does.
            SCARDHANDLE mine = Connect(own, SCARD_SHARE_SHARED);
            EXPECT_EQ(SCardEndTransaction(mine, SCARD_LEAVE_CARD), SCARD_E_NOT_TRANSACTED);
            otherResult = Transmit(mine);
            otherDone = machine::Now();
            EXPECT_EQ(SCardReleaseContext(own), SCARD_S_SUCCESS);
        });
        machine::Sleep100ns(Ms(50));
        screader::TakeLog(0);
        const int64_t ended = machine::Now();
        EXPECT_EQ(Transmit(holder), SCARD_S_SUCCESS) << row.disposition;
        EXPECT_EQ(SCardEndTransaction(holder, row.disposition), SCARD_S_SUCCESS) << row.disposition;
        machine::JoinThread(thread);
        machine::ReleaseThread(thread);
        EXPECT_GE(otherDone, ended) << row.disposition;
        EXPECT_EQ(otherResult, row.otherResult) << row.disposition;
        EXPECT_EQ(Transmit(holder), row.holderResult) << row.disposition;
        std::vector<std::string> log = screader::TakeLog(0);
        log.erase(log.begin()); // the holder's transmit inside the transaction
        EXPECT_EQ(log, row.log) << row.disposition;
        EXPECT_EQ(SCardEndTransaction(holder, SCARD_LEAVE_CARD), SCARD_E_NOT_TRANSACTED) << row.disposition;
        EXPECT_EQ(SCardDisconnect(holder, SCARD_RESET_CARD), SCARD_S_SUCCESS) << row.disposition;
    }

    // An exclusive connection's transaction is granted at once, and keeps other processes out as the connection does.
    SCARDHANDLE exclusive = Connect(context, SCARD_SHARE_EXCLUSIVE);
    ASSERT_EQ(SCardBeginTransaction(exclusive), SCARD_S_SUCCESS);
    RunIn(other, [&] {
        SCARDCONTEXT own = Establish();
        SCARDHANDLE mine = 0;
        DWORD protocol = 0;
        EXPECT_EQ(SCardConnectW(own, kReader0.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, &mine, &protocol),
                  SCARD_E_SHARING_VIOLATION);
        EXPECT_EQ(SCardReleaseContext(own), SCARD_S_SUCCESS);
    });
    EXPECT_EQ(Transmit(exclusive), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardEndTransaction(exclusive, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardDisconnect(exclusive, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);

    // A holder that leaves without ending its transaction, by disconnecting or by its process ending, frees the card.
    for (bool processEnds : {false, true})
    {
        machine::Process* holderProcess = machine::CreateProcess("holder");
        SCARDHANDLE held = 0;
        RunIn(holderProcess, [&] {
            SCARDCONTEXT own = Establish();
            held = Connect(own, SCARD_SHARE_SHARED);
            EXPECT_EQ(SCardBeginTransaction(held), SCARD_S_SUCCESS);
        });
        Later release(Ms(30), [&] {
            if (processEnds)
                machine::TerminateProcess(holderProcess);
            else
                RunIn(holderProcess, [&] { EXPECT_EQ(SCardDisconnect(held, SCARD_LEAVE_CARD), SCARD_S_SUCCESS); });
        });
        SCARDHANDLE mine = Connect(context, SCARD_SHARE_SHARED);
        const int64_t start = machine::Now();
        // An ended holder's connection goes as with SCARD_RESET_CARD: the card is reset before the transaction ends.
        EXPECT_EQ(Transmit(mine), processEnds ? SCARD_W_RESET_CARD : SCARD_S_SUCCESS) << processEnds;
        EXPECT_GE(machine::Now() - start, Ms(30)) << processEnds;
        release.Join();
        EXPECT_EQ(SCardDisconnect(mine, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
        if (!processEnds)
            machine::TerminateProcess(holderProcess);
    }
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

TEST_F(WinSCardTest, SetAttribPassesTheTagAndValueToTheReaderAndKeepsTheServiceNames)
{
    Plug();
    SCARDCONTEXT context = Establish();
    SCARDHANDLE card = ConnectDirect(context);
    const BYTE one[] = {0x01, 0x00, 0x00, 0x00};
    const struct
    {
        DWORD attribute;
        const BYTE* value;
        DWORD length;
        LONG result;
        std::vector<std::string> log;
    } rows[] = {
        {.attribute = SCARD_ATTR_DEVICE_IN_USE,
         .value = one,
         .length = 4,
         .result = SCARD_S_SUCCESS,
         .log = {"SET_ATTRIBUTE 2147418114 01 00 00 00"}},
        {.attribute = SCARD_ATTR_VENDOR_NAME,
         .value = one,
         .length = 1,
         .result = LONG(ERROR_NOT_SUPPORTED),
         .log = {"SET_ATTRIBUTE 65792 01"}},
        {.attribute = SCARD_ATTR_DEVICE_IN_USE, .value = one, .length = 0, .result = SCARD_S_SUCCESS,
         .log = {"SET_ATTRIBUTE 2147418114"}},
        {.attribute = SCARD_ATTR_DEVICE_IN_USE, .value = nullptr, .length = 4, .result = SCARD_E_INVALID_PARAMETER},
        {.attribute = SCARD_ATTR_DEVICE_FRIENDLY_NAME_A, .value = one, .length = 1,
         .result = LONG(ERROR_NOT_SUPPORTED)},
        {.attribute = SCARD_ATTR_DEVICE_SYSTEM_NAME_W, .value = one, .length = 1, .result = LONG(ERROR_NOT_SUPPORTED)},
    };
    screader::TakeLog(0);
    for (const auto& row : rows)
    {
        EXPECT_EQ(SCardSetAttrib(card, row.attribute, row.value, row.length), row.result) << std::hex << row.attribute;
        EXPECT_EQ(screader::TakeLog(0), row.log) << std::hex << row.attribute;
    }
    EXPECT_EQ(SCardSetAttrib(0x1234, SCARD_ATTR_DEVICE_IN_USE, one, 4), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

TEST_F(WinSCardTest, TheServiceAnswersTheReaderNameAttributesOnAnyConnection)
{
    Plug();
    SCARDCONTEXT context = Establish();
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    // A direct connection: no card is needed for the names.
    ASSERT_EQ(SCardConnectA(context, "Testworks Desk Reader 0", SCARD_SHARE_DIRECT, 0, &card, &protocol),
              SCARD_S_SUCCESS);
    DWORD length = 0;
    std::u16string path;
    {
        WCHAR buffer[256];
        length = sizeof buffer;
        ASSERT_EQ(SCardGetAttrib(card, SCARD_ATTR_DEVICE_SYSTEM_NAME_W, reinterpret_cast<LPBYTE>(buffer), &length),
                  SCARD_S_SUCCESS);
        path = buffer;
    }
    EXPECT_EQ(path.rfind(u"\\\\?\\", 0), 0u);
    const auto bytes = [](const auto& text) {
        const auto* data = reinterpret_cast<const uint8_t*>(text.c_str());
        return std::vector<uint8_t>(data, data + (text.size() + 1) * sizeof(text[0]));
    };
    std::string narrowPath;
    for (char16_t c : path)
        narrowPath += char(c);
    const struct
    {
        DWORD attribute;
        std::vector<uint8_t> value;
    } rows[] = {
        {.attribute = SCARD_ATTR_DEVICE_FRIENDLY_NAME_A, .value = bytes(std::string("Testworks Desk Reader 0"))},
        {.attribute = SCARD_ATTR_DEVICE_FRIENDLY_NAME_W, .value = bytes(kReader0)},
        {.attribute = SCARD_ATTR_DEVICE_SYSTEM_NAME_A, .value = bytes(narrowPath)},
        {.attribute = SCARD_ATTR_DEVICE_SYSTEM_NAME_W, .value = bytes(path)},
    };
    screader::TakeLog(0);
    for (const auto& row : rows)
    {
        BYTE value[512];
        length = sizeof value;
        ASSERT_EQ(SCardGetAttrib(card, row.attribute, value, &length), SCARD_S_SUCCESS) << std::hex << row.attribute;
        EXPECT_EQ(std::vector<uint8_t>(value, value + length), row.value) << std::hex << row.attribute;
        length = 3;
        EXPECT_EQ(SCardGetAttrib(card, row.attribute, value, &length), SCARD_E_INSUFFICIENT_BUFFER);
        EXPECT_EQ(length, DWORD(row.value.size()));
    }
    EXPECT_TRUE(screader::TakeLog(0).empty());
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

TEST_F(WinSCardTest, TheAnsiCallsCarryTheSameNamesAndTheStatusChangeGivesThePresentCardsAtr)
{
    Plug();
    screader::InsertCard(0, kAtr);
    SCARDCONTEXT context = Establish();
    char readers[64];
    DWORD length = sizeof readers;
    ASSERT_EQ(SCardListReadersA(context, nullptr, readers, &length), SCARD_S_SUCCESS);
    EXPECT_EQ(std::string(readers, length), "Testworks Desk Reader 0\0\0"s);

    // No connection has been made: the ATR comes with the state all the same, in both forms of the call.
    SCARD_READERSTATEA states[2] = {};
    states[0].szReader = "Testworks Desk Reader 0";
    states[0].dwCurrentState = SCARD_STATE_UNAWARE;
    states[1].szReader = "Testworks Desk Reader 9";
    states[1].dwCurrentState = SCARD_STATE_UNAWARE;
    ASSERT_EQ(SCardGetStatusChangeA(context, 0, states, 2), SCARD_S_SUCCESS);
    EXPECT_EQ(states[0].dwEventState & 0xFFFF, DWORD(SCARD_STATE_PRESENT | SCARD_STATE_CHANGED));
    EXPECT_EQ(std::vector<uint8_t>(states[0].rgbAtr, states[0].rgbAtr + states[0].cbAtr), kAtr);
    EXPECT_EQ(states[1].dwEventState, DWORD(SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE | SCARD_STATE_CHANGED));
    std::vector<uint8_t> atr;
    DWORD event = 0;
    ASSERT_EQ(Wait(context, kReader0, SCARD_STATE_UNAWARE, 0, &event, &atr), SCARD_S_SUCCESS);
    EXPECT_EQ(atr, kAtr);

    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnectA(context, readers, SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, &card, &protocol),
              SCARD_S_SUCCESS);
    char names[64];
    DWORD namesLength = sizeof names;
    DWORD state = 0;
    BYTE cardAtr[SCARD_ATR_LENGTH];
    DWORD atrLength = sizeof cardAtr;
    ASSERT_EQ(SCardStatusA(card, names, &namesLength, &state, &protocol, cardAtr, &atrLength), SCARD_S_SUCCESS);
    EXPECT_EQ(std::string(names, namesLength), "Testworks Desk Reader 0\0\0"s);
    EXPECT_EQ(std::vector<uint8_t>(cardAtr, cardAtr + atrLength), kAtr);
    EXPECT_EQ(SCardConnectA(context, "Testworks Desk Reader 9", SCARD_SHARE_SHARED, SCARD_PROTOCOL_Tx, &card,
                            &protocol),
              SCARD_E_UNKNOWN_READER);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

// The service hands the driver room for any answer and checks the caller's buffer itself: a short buffer is told the
// length it needs and the connection goes on.
TEST_F(WinSCardTest, AReceiveBufferTooShortForTheAnswerIsToldItsLengthAndTheConnectionGoesOn)
{
    Plug();
    screader::InsertCard(0, kAtr);
    SCARDCONTEXT context = Establish();
    SCARDHANDLE card = Connect(context, SCARD_SHARE_SHARED);
    DWORD before = 0;
    ASSERT_EQ(Wait(context, kReader0, SCARD_STATE_UNAWARE, 0, &before), SCARD_S_SUCCESS);
    BYTE answer[8];
    DWORD length = sizeof answer;
    EXPECT_EQ(SCardTransmit(card, SCARD_PCI_T1, kSelect, sizeof kSelect, nullptr, answer, &length),
              SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, DWORD(sizeof kSelect + 2));
    EXPECT_EQ(Transmit(card), SCARD_S_SUCCESS);
    // The card stayed where it was all along.
    DWORD event = 0;
    EXPECT_EQ(Wait(context, kReader0, before & ~DWORD(SCARD_STATE_CHANGED), 0, &event), SCARD_E_TIMEOUT);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

TEST_F(WinSCardTest, AProgramInCFindsTheReaderAndTalksToTheCardThroughTheGenericNames)
{
    Plug();
    screader::InsertCard(0, kAtr);
    for (auto* program : {winscard_c_program_ansi, winscard_c_program_wide})
    {
        BYTE answer[32] = {};
        DWORD length = sizeof answer;
        LONG failure = 0;
        EXPECT_EQ(program(kSelect, sizeof kSelect, answer, &length, &failure), 0) << std::hex << failure;
        EXPECT_EQ(std::vector<uint8_t>(answer, answer + length),
                  (std::vector<uint8_t>{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x90, 0x00}));
    }
}

} // namespace

// The card database: what an introduction stores is what every query gives back, in both character forms, with and
// without a context, and forgetting takes it all away.
TEST_F(WinSCardTest, TheCardDatabaseGivesBackWhatWasIntroducedByAtrInterfacesAndProviders)
{
    SCARDCONTEXT context = Establish();
    const GUID primary = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    const GUID interfaces[2] = {{0xA, 0xB, 0xC, {1}}, {0xD, 0xE, 0xF, {2}}};
    // The first card's ATR ignores the low nibble of its last historical byte.
    std::vector<uint8_t> mask(kAtr.size(), 0xFF);
    mask.back() = 0xF0;
    ASSERT_EQ(SCardIntroduceCardTypeW(context, u"Transit Card", &primary, interfaces, 2, kAtr.data(), mask.data(),
                                      DWORD(kAtr.size())),
              SCARD_S_SUCCESS);
    const BYTE otherAtr[] = {0x3B, 0x02, 0x14, 0x50};
    ASSERT_EQ(SCardIntroduceCardTypeA(context, "Office Badge", nullptr, &interfaces[1], 1, otherAtr, nullptr,
                                      sizeof otherAtr),
              SCARD_S_SUCCESS);
    EXPECT_EQ(SCardIntroduceCardTypeA(context, "TRANSIT CARD", nullptr, nullptr, 0, otherAtr, nullptr, sizeof otherAtr),
              LONG(ERROR_ALREADY_EXISTS));

    const auto list = [&](LPCBYTE atr, const GUID* wanted, DWORD count) {
        char* names = nullptr;
        DWORD length = SCARD_AUTOALLOCATE;
        EXPECT_EQ(SCardListCardsA(0, atr, wanted, count, reinterpret_cast<char*>(&names), &length), SCARD_S_SUCCESS);
        std::string all(names, length);
        EXPECT_EQ(SCardFreeMemory(0, names), SCARD_S_SUCCESS);
        return all;
    };
    std::vector<uint8_t> sameUnderMask = kAtr;
    sameUnderMask.back() ^= 0x0F;
    std::vector<uint8_t> different = kAtr;
    different[5] ^= 0x01;
    EXPECT_EQ(list(nullptr, nullptr, 0), "Office Badge\0Transit Card\0\0"s);
    EXPECT_EQ(list(sameUnderMask.data(), nullptr, 0), "Transit Card\0\0"s);
    EXPECT_EQ(list(different.data(), nullptr, 0), "\0"s);
    EXPECT_EQ(list(otherAtr, nullptr, 0), "Office Badge\0\0"s);
    EXPECT_EQ(list(nullptr, &interfaces[1], 1), "Office Badge\0Transit Card\0\0"s);
    EXPECT_EQ(list(nullptr, interfaces, 2), "Transit Card\0\0"s);
    DWORD length = 0;
    EXPECT_EQ(SCardListCardsW(context, nullptr, nullptr, 0, nullptr, &length), SCARD_S_SUCCESS);
    EXPECT_EQ(length, DWORD(27));

    GUID* offered = nullptr;
    DWORD count = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardListInterfacesW(context, u"transit card", reinterpret_cast<GUID*>(&offered), &count),
              SCARD_S_SUCCESS);
    ASSERT_EQ(count, DWORD(2));
    EXPECT_EQ(std::memcmp(offered, interfaces, sizeof interfaces), 0);
    EXPECT_EQ(SCardFreeMemory(context, offered), SCARD_S_SUCCESS);
    GUID provider{};
    EXPECT_EQ(SCardGetProviderIdA(context, "Transit Card", &provider), SCARD_S_SUCCESS);
    EXPECT_EQ(std::memcmp(&provider, &primary, sizeof primary), 0);
    EXPECT_EQ(SCardGetProviderIdA(context, "Office Badge", &provider), LONG(ERROR_FILE_NOT_FOUND));

    // Each provider as set, in both forms; the primary one as the GUID's text, and set from it.
    const auto providerName = [&](const char* card, DWORD id, LONG* result) {
        char text[64] = {};
        DWORD room = sizeof text;
        *result = SCardGetCardTypeProviderNameA(0, card, id, text, &room);
        return std::string(text);
    };
    LONG result = 0;
    EXPECT_EQ(providerName("Transit Card", SCARD_PROVIDER_PRIMARY, &result), "{12345678-9ABC-DEF0-0102-030405060708}");
    EXPECT_EQ(result, SCARD_S_SUCCESS);
    providerName("Transit Card", SCARD_PROVIDER_CSP, &result);
    EXPECT_EQ(result, LONG(ERROR_FILE_NOT_FOUND));
    for (DWORD id : {DWORD(SCARD_PROVIDER_CSP), DWORD(SCARD_PROVIDER_KSP), DWORD(SCARD_PROVIDER_CARD_MODULE)})
    {
        const std::u16string name = u"provider " + std::u16string(1, char16_t(u'0' + (id & 0xF)));
        ASSERT_EQ(SCardSetCardTypeProviderNameW(context, u"Transit Card", id, name.c_str()), SCARD_S_SUCCESS) << id;
        EXPECT_EQ(providerName("Transit Card", id, &result), Narrow(name)) << id;
        WCHAR* wide = nullptr;
        DWORD wideLength = SCARD_AUTOALLOCATE;
        ASSERT_EQ(SCardGetCardTypeProviderNameW(context, u"Transit Card", id, reinterpret_cast<WCHAR*>(&wide),
                                                &wideLength),
                  SCARD_S_SUCCESS);
        EXPECT_EQ(std::u16string(wide, wideLength), name + u'\0');
        EXPECT_EQ(SCardFreeMemory(context, wide), SCARD_S_SUCCESS);
    }
    ASSERT_EQ(SCardSetCardTypeProviderNameA(0, "Office Badge", SCARD_PROVIDER_PRIMARY,
                                            "{0000000A-000B-000C-0100-000000000000}"),
              SCARD_S_SUCCESS);
    EXPECT_EQ(SCardGetProviderIdW(0, u"Office Badge", &provider), SCARD_S_SUCCESS);
    EXPECT_EQ(std::memcmp(&provider, &interfaces[0], sizeof provider), 0);
    char shortRoom[8];
    DWORD room = sizeof shortRoom;
    EXPECT_EQ(SCardGetCardTypeProviderNameA(0, "Office Badge", SCARD_PROVIDER_PRIMARY, shortRoom, &room),
              SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(room, DWORD(39));

    EXPECT_EQ(SCardForgetCardTypeW(context, u"Transit Card"), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardForgetCardTypeW(context, u"Transit Card"), SCARD_E_UNKNOWN_CARD);
    EXPECT_EQ(list(nullptr, nullptr, 0), "Office Badge\0\0"s);
    EXPECT_EQ(SCardGetProviderIdA(context, "Transit Card", &provider), SCARD_E_UNKNOWN_CARD);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

// Every input of the database's calls is checked before anything is stored or copied, and so is what was stored by
// someone else.
TEST_F(WinSCardTest, TheCardDatabaseRefusesBadInputsAndStandardUsersAndTrustsNoStoredLength)
{
    SCARDCONTEXT context = Establish();
    const GUID guid = {1, 2, 3, {4}};
    const std::u16string longName(256, u'n');
    const struct
    {
        const char* row;
        SCARDCONTEXT context = 0;
        const char16_t* name = u"Card";
        const GUID* interfaces = nullptr;
        DWORD interfaceCount = 0;
        const BYTE* atr = nullptr;
        DWORD atrLength = 0;
        LONG result = SCARD_E_INVALID_PARAMETER;
    } introductions[] = {
        {.row = "no context", .atr = kAtr.data(), .atrLength = 4, .result = SCARD_E_INVALID_HANDLE},
        {.row = "a context that is none", .context = 0x77, .atr = kAtr.data(), .atrLength = 4,
         .result = SCARD_E_INVALID_HANDLE},
        {.row = "no name", .context = context, .name = nullptr, .atr = kAtr.data(), .atrLength = 4},
        {.row = "empty name", .context = context, .name = u"", .atr = kAtr.data(), .atrLength = 4},
        {.row = "name of 256", .context = context, .name = longName.c_str(), .atr = kAtr.data(), .atrLength = 4},
        {.row = "key separator", .context = context, .name = u"A\\B", .atr = kAtr.data(), .atrLength = 4},
        {.row = "no ATR", .context = context, .atrLength = 4},
        {.row = "ATR of 0", .context = context, .atr = kAtr.data()},
        {.row = "ATR of 37", .context = context, .atr = kAtr.data(), .atrLength = 37},
        {.row = "interfaces missing", .context = context, .interfaceCount = 1, .atr = kAtr.data(), .atrLength = 4},
        {.row = "257 interfaces", .context = context, .interfaces = &guid, .interfaceCount = 257,
         .atr = kAtr.data(), .atrLength = 4},
    };
    for (const auto& row : introductions)
        EXPECT_EQ(SCardIntroduceCardTypeW(row.context, row.name, nullptr, row.interfaces, row.interfaceCount, row.atr,
                                          nullptr, row.atrLength),
                  row.result)
            << row.row;
    DWORD length = 0;
    EXPECT_EQ(SCardListCardsW(0, nullptr, nullptr, 0, nullptr, &length), SCARD_S_SUCCESS);
    EXPECT_EQ(length, DWORD(1)) << "nothing was stored";

    ASSERT_EQ(SCardIntroduceCardTypeW(context, u"Card", nullptr, nullptr, 0, kAtr.data(), nullptr, DWORD(kAtr.size())),
              SCARD_S_SUCCESS);
    char text[64];
    length = sizeof text;
    EXPECT_EQ(SCardGetCardTypeProviderNameA(context, "Card", 7, text, &length), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(SCardSetCardTypeProviderNameA(context, "Card", SCARD_PROVIDER_PRIMARY, "{not-a-guid}"),
              SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(SCardSetCardTypeProviderNameA(context, "Card", SCARD_PROVIDER_CSP, std::string(256, 'p').c_str()),
              SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(SCardSetCardTypeProviderNameA(context, "No Such Card", SCARD_PROVIDER_CSP, "p"), SCARD_E_UNKNOWN_CARD);
    EXPECT_EQ(SCardListInterfacesA(context, "Card", nullptr, nullptr), SCARD_E_INVALID_PARAMETER);
    // An ATR whose interface bytes announce more than an ATR can hold is read no further.
    const BYTE endless[] = {0x3B, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    length = 0;
    EXPECT_EQ(SCardListCardsA(context, endless, nullptr, 0, nullptr, &length), SCARD_E_INVALID_ATR);

    // A standard user's process reads the database but may not change it.
    machine::Process* user = machine::CreateProcess("user-app");
    machine::security::SetProcessToken(user, machine::security::InteractiveUserToken(false));
    RunIn(user, [&] {
        SCARDCONTEXT own = Establish();
        EXPECT_EQ(SCardIntroduceCardTypeA(own, "Mine", nullptr, nullptr, 0, kAtr.data(), nullptr, 4),
                  LONG(ERROR_ACCESS_DENIED));
        EXPECT_EQ(SCardSetCardTypeProviderNameA(own, "Card", SCARD_PROVIDER_CSP, "p"), LONG(ERROR_ACCESS_DENIED));
        EXPECT_EQ(SCardForgetCardTypeA(own, "Card"), LONG(ERROR_ACCESS_DENIED));
        DWORD userLength = 0;
        EXPECT_EQ(SCardListCardsA(own, kAtr.data(), nullptr, 0, nullptr, &userLength), SCARD_S_SUCCESS);
        EXPECT_EQ(userLength, DWORD(6));
        EXPECT_EQ(SCardReleaseContext(own), SCARD_S_SUCCESS);
    });
    machine::TerminateProcess(user);

    // Values written into the store behind the calls' back: an ATR too long for the record, a mask of another
    // length, interfaces that are not whole GUIDs. None of them is trusted.
    const std::u16string store = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\";
    machine::Registry& registry = machine::TheRegistry();
    const std::vector<uint8_t> tooLong(40, 0x3B);
    ASSERT_TRUE(registry.CreateKey(store + u"Long"));
    registry.SetBinary(store + u"Long", u"ATR", tooLong);
    ASSERT_TRUE(registry.CreateKey(store + u"Masked"));
    registry.SetBinary(store + u"Masked", u"ATR", kAtr);
    registry.SetBinary(store + u"Masked", u"ATRMask", std::vector<uint8_t>(3, 0xFF));
    registry.SetBinary(store + u"Masked", u"Supported Interfaces", std::vector<uint8_t>(17, 0));
    SCARD_ATRMASK masks[1] = {};
    masks[0].cbAtr = 37;
    SCARD_READERSTATEW entry{};
    entry.szReader = kReader0.c_str();
    EXPECT_EQ(SCardLocateCardsByATRW(context, masks, 1, &entry, 1), SCARD_E_INVALID_PARAMETER);
    length = 0;
    EXPECT_EQ(SCardListCardsW(context, kAtr.data(), nullptr, 0, nullptr, &length), SCARD_S_SUCCESS);
    EXPECT_EQ(length, DWORD(6)) << "only the card introduced through the calls matches";
    GUID interfaces[4];
    DWORD count = 4;
    EXPECT_EQ(SCardListInterfacesW(context, u"Masked", interfaces, &count), SCARD_S_SUCCESS);
    EXPECT_EQ(count, DWORD(0));
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

// Locating card types looks at the readers at once: the card in the reader matches a card type's ATR under its
// mask, or one of the caller's masks.
TEST_F(WinSCardTest, LocatingCardsMarksTheReadersWhoseCardMatchesACardTypeOrAnAtrMask)
{
    Plug();
    Plug();
    SCARDCONTEXT context = EstablishWithCard(0);
    std::vector<uint8_t> mask(kAtr.size(), 0xFF);
    mask[1] = 0x00;
    std::vector<uint8_t> introduced = kAtr;
    introduced[1] = 0x00;
    ASSERT_EQ(SCardIntroduceCardTypeA(context, "Transit Card", nullptr, nullptr, 0, introduced.data(), mask.data(),
                                      DWORD(introduced.size())),
              SCARD_S_SUCCESS);
    const BYTE otherAtr[] = {0x3B, 0x02, 0x14, 0x50};
    ASSERT_EQ(SCardIntroduceCardTypeA(context, "Office Badge", nullptr, nullptr, 0, otherAtr, nullptr, sizeof otherAtr),
              SCARD_S_SUCCESS);

    SCARD_READERSTATEA entries[2] = {};
    const std::string reader0 = Narrow(kReader0);
    const std::string reader1 = Narrow(kReader1);
    entries[0].szReader = reader0.c_str();
    entries[1].szReader = reader1.c_str();
    ASSERT_EQ(SCardLocateCardsA(context, "Office Badge\0Transit Card\0", entries, 2), SCARD_S_SUCCESS);
    EXPECT_EQ(entries[0].dwEventState & 0xFFFF,
              DWORD(SCARD_STATE_PRESENT | SCARD_STATE_ATRMATCH | SCARD_STATE_CHANGED));
    EXPECT_EQ(std::vector<uint8_t>(entries[0].rgbAtr, entries[0].rgbAtr + entries[0].cbAtr), kAtr);
    EXPECT_EQ(entries[1].dwEventState & 0xFFFF, DWORD(SCARD_STATE_EMPTY | SCARD_STATE_CHANGED));
    SCARD_READERSTATEW wide{};
    wide.szReader = kReader0.c_str();
    wide.dwCurrentState = SCARD_STATE_PRESENT | SCARD_STATE_ATRMATCH;
    EXPECT_EQ(SCardLocateCardsW(context, u"Office Badge\0", &wide, 1), SCARD_S_SUCCESS);
    EXPECT_EQ(wide.dwEventState & 0xFFFF, DWORD(SCARD_STATE_PRESENT | SCARD_STATE_CHANGED)) << "no longer a match";
    EXPECT_EQ(SCardLocateCardsW(context, u"Office Badge\0Unknown\0", &wide, 1), SCARD_E_UNKNOWN_CARD);

    SCARD_ATRMASK byAtr = {};
    byAtr.cbAtr = DWORD(kAtr.size());
    std::copy(kAtr.begin(), kAtr.end(), byAtr.rgbAtr);
    std::fill(byAtr.rgbMask, byAtr.rgbMask + kAtr.size(), 0xFF);
    wide.dwCurrentState = SCARD_STATE_PRESENT | SCARD_STATE_ATRMATCH;
    EXPECT_EQ(SCardLocateCardsByATRW(context, &byAtr, 1, &wide, 1), SCARD_S_SUCCESS);
    EXPECT_EQ(wide.dwEventState & 0xFFFF, DWORD(SCARD_STATE_PRESENT | SCARD_STATE_ATRMATCH)) << "as believed";
    byAtr.rgbAtr[3] ^= 0x01;
    entries[0].dwCurrentState = SCARD_STATE_UNAWARE;
    EXPECT_EQ(SCardLocateCardsByATRA(context, &byAtr, 1, entries, 1), SCARD_S_SUCCESS);
    EXPECT_EQ(entries[0].dwEventState & SCARD_STATE_ATRMATCH, DWORD(0));
    EXPECT_EQ(SCardLocateCardsA(0, "Office Badge\0", entries, 1), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(SCardReleaseContext(context), SCARD_S_SUCCESS);
}

// The started event: one handle per process, set while the service runs, closed with its last release.
TEST_F(WinSCardTest, TheStartedEventIsSetWhileTheServiceRunsAndItsHandleGoesWithTheLastRelease)
{
    HANDLE started = SCardAccessStartedEvent();
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(SCardAccessStartedEvent(), started);
    EXPECT_EQ(WaitForSingleObject(started, 0), WAIT_OBJECT_0) << "the service starts with the machine";
    machine::Process* other = machine::CreateProcess("second-app");
    machine::security::SetProcessToken(other, machine::security::InteractiveUserToken(false));
    RunIn(other, [] {
        HANDLE own = SCardAccessStartedEvent();
        EXPECT_EQ(WaitForSingleObject(own, 0), WAIT_OBJECT_0);
        SCardReleaseStartedEvent();
    });
    machine::TerminateProcess(other);
    SCardHostStopService();
    EXPECT_EQ(WaitForSingleObject(started, 0), DWORD(WAIT_TIMEOUT));
    Later restart(Ms(50), [&] { EXPECT_EQ(SCardReleaseContext(Establish()), SCARD_S_SUCCESS); });
    EXPECT_EQ(WaitForSingleObject(started, 1000), WAIT_OBJECT_0) << "set again when the service starts again";
    restart.Join();
    SCardReleaseStartedEvent();
    EXPECT_EQ(WaitForSingleObject(started, 0), WAIT_OBJECT_0) << "one holder left";
    SCardReleaseStartedEvent();
    EXPECT_EQ(WaitForSingleObject(started, 0), WAIT_FAILED) << "closed with the last release";
    SCardReleaseStartedEvent(); // one too many changes nothing
}
