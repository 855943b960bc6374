// Handles on the USB reader's stack as an application opens them: which names give which kind of handle, the
// client records behind them, and what a failed open leaves behind.
#include "usb_stack_fixture.h"

#include "chip/chip_lower.h"
#include "core/client_records.h"
#include "core/file_names.h"
#include "core/util.h"
#include "core/worker_power.h"

#include "machine/machine.h"
#include "machine/security.h"
#include "machine/pool.h"
#include "sim/app/reader_app.h"

#include <cstring>
#include <string>

namespace
{

// Win32 errors as GetLastError gives them (the test stays free of user-mode headers).
constexpr uint32_t kOk = 0;
// These are the Win32 forms of the driver's NTSTATUS results. STATUS_OBJECT_NAME_NOT_FOUND arrives
// as 2, STATUS_OBJECT_PATH_NOT_FOUND as 3, STATUS_DEVICE_NOT_READY as 21, STATUS_SHARING_VIOLATION
// as 32 and STATUS_INVALID_PARAMETER as 87.
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kPathNotFound = 3;
constexpr uint32_t kNotReady = 21;
constexpr uint32_t kSharingViolation = 32;
constexpr uint32_t kInvalidParameter = 87;

// The simulated reader reports this number as its unit, so names ending in 5 fit the device and
// names ending in 6 do not. The suffixes in the tables spell the digit out and must be changed
// together with it.
constexpr ULONG kUnit = 5;

// What an open leads to, told by the trace it leaves in the client table.
enum class Kind
{
    // A handle without a client record, so the table stays empty.
    Control,
    // Has a record in one of the slots 0 to 7.
    Ordinary,
    // Opened by the bare interface path, with a record in slot 8 or above.
    NoName,
    Refused,
};

// The expected result of one open. The error carries meaning only for a refusal and stays kOk for
// the kinds that yield a handle.
struct Outcome
{
    Kind kind;
    uint32_t error = kOk;
};

// Short names that keep the case tables readable. They do not clash with the enumerators, which
// are scoped to Kind.
constexpr Outcome Control{Kind::Control};
constexpr Outcome Ordinary{Kind::Ordinary};
constexpr Outcome NoName{Kind::NoName};
constexpr Outcome Refuse(uint32_t error)
{
    return {Kind::Refused, error};
}

class FileObjectsTest : public UsbStackTest
{
  protected:
    // Brings up a started device on the given release, replacing one left by an earlier call. It
    // uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a
    // value, so callers must check the context for null themselves.
    PDEVICE_CONTEXT Start(uint32_t major, uint32_t minor)
    {
        // The old device is removed before its reader is replaced below, because its stack is
        // attached to a device object of that reader.
        if (device_ != nullptr)
        {
            EXPECT_TRUE(machine::pnp::RemoveDevice(device_).ok());
            device_ = nullptr;
        }
        machine::SetWindowsVersion(major, minor, 1000, 0);
        sim::UsbReaderConfig config;
        config.unitNumber = kUnit;
        reader_ = std::make_unique<sim::UsbReader>(config);
        PDEVICE_CONTEXT context = PlugAndStart();
        EXPECT_NE(context, nullptr) << report_.Describe();
        return context;
    }

    static std::u16string Path()
    {
        return InterfacePath();
    }

    // Gives the slot that holds this record, or -1 if none does. The record is compared by address
    // only, so asking about one that has already left the table is allowed.
    static int SlotOf(PDEVICE_CONTEXT context, PCLIENT_RECORD record)
    {
        for (int slot = 0; slot < DRV_CLIENT_SLOTS; ++slot)
        {
            // Free slots hold null, so without the second condition a null record would seem to
            // sit in the first free slot.
            if (context->clientTable.clients[slot] == record && record != nullptr)
                return slot;
        }
        return -1;
    }

    // The kind of handle the only record in the table stands for.
    static Kind KindOfTable(PDEVICE_CONTEXT context)
    {
        // The highest occupied slot decides, so the answer is meaningful only while the table
        // holds at most one record. An empty table reads as Control, because control handles have
        // no record; the tests also use that to show that the table is empty.
        int found = -1;
        for (int slot = 0; slot < DRV_CLIENT_SLOTS; ++slot)
        {
            if (context->clientTable.clients[slot] != nullptr)
                found = slot;
        }
        if (found < 0)
            return Kind::Control;
        // Slot 7 is the last ordinary one, so a record in slot 8 means a no-name handle.
        return found < 8 ? Kind::Ordinary : Kind::NoName;
    }
};

// Opens each of the 18 names under three settings, with the unit number known and unknown, which
// makes 108 opens. Each must give the expected kind or error and leave the table empty afterwards.
TEST_F(FileObjectsTest, FileNamesGiveTheirKindOfHandle)
{
    struct Setting
    {
        const char* what;
        uint32_t major, minor;
        bool proximityOff;
        int column; // 0 Windows 7, 1 proximity on, 2 proximity switched off
    };
    const Setting settings[] = {
        {"Windows 7", 6, 1, false, 0},
        {"Windows 10, proximity on", 10, 0, false, 1},
        {"Windows 10, proximity off", 10, 0, true, 2},
    };
    struct Case
    {
        // Appended to the interface path. The empty suffix opens the path itself, which is the
        // no-name handle.
        std::u16string suffix;
        Outcome known[3];   // by setting column, unit number read
        Outcome unknown[3]; // unit number not yet read
    };
    // Used for names that are wrong for this device. One to three digits are read as a unit
    // number, so 5, 05 and 005 all fit unit 5, while 6 is refused. While the unit is unknown even
    // 5 is refused, since there is nothing to match it with.
    const Outcome invalid = Refuse(kInvalidParameter);
    // Given only with proximity on, where an unrecognised name is looked up among the proximity
    // names and not found. Windows 7 and switched-off proximity answer the same name with an
    // invalid parameter, as the row for +IOCTL shows; that row also shows that case matters.
    const Outcome notFound = Refuse(kFileNotFound);
    // Only the no-name open says this, while the unit number is unknown. Control names open in
    // both states.
    const Outcome notReady = Refuse(kNotReady);
    // The unit is 5.
    const Case cases[] = {
        {u"\\+ioctl", {Control, Control, Control}, {Control, Control, Control}},
        {u"\\+IOCTL", {invalid, notFound, invalid}, {invalid, notFound, invalid}},
        {u"\\+ioctlx", {invalid, notFound, invalid}, {invalid, notFound, invalid}},
        {u"\\5", {Ordinary, Ordinary, Ordinary}, {invalid, invalid, invalid}},
        {u"\\05", {Ordinary, Ordinary, Ordinary}, {invalid, invalid, invalid}},
        {u"\\005", {Ordinary, Ordinary, Ordinary}, {invalid, invalid, invalid}},
        {u"\\0005", {invalid, notFound, invalid}, {invalid, notFound, invalid}},
        {u"\\6", {invalid, invalid, invalid}, {invalid, invalid, invalid}},
        {u"\\", {invalid, invalid, invalid}, {invalid, invalid, invalid}},
        {u"", {NoName, NoName, NoName}, {notReady, notReady, notReady}},
        {u"\\KQ\\+ioctl", {Control, Control, Control}, {Control, Control, Control}},
        {u"\\KQ05", {Ordinary, Ordinary, Ordinary}, {invalid, invalid, invalid}},
        {u"\\KQ06", {invalid, invalid, invalid}, {invalid, invalid, invalid}},
        {u"\\KQ\\05", {Ordinary, Ordinary, Ordinary}, {invalid, invalid, invalid}},
        {u"\\Pubs\\WindowsUriX", {invalid, notFound, invalid}, {invalid, notFound, invalid}},
        {u"\\Subs\\NDEF:Empty", {invalid, invalid, invalid}, {invalid, invalid, invalid}},
        {u"\\Pubs\\NDEF:WriteTagX",
         {invalid, Refuse(kPathNotFound), invalid},
         {invalid, Refuse(kPathNotFound), invalid}},
        {u"\\Pubs\\", {invalid, invalid, invalid}, {invalid, invalid, invalid}},
    };
    const size_t poolBefore = machine::pool::OutstandingCount(DRV_POOL_TAG);
    for (const Setting& setting : settings)
    {
        SCOPED_TRACE(setting.what);
        PDEVICE_CONTEXT context = Start(setting.major, setting.minor);
        ASSERT_NE(context, nullptr);
        // Written straight into the running context, after the start and before the first open, so
        // that proximity can be off on a release that otherwise turns it on.
        WriteUCharNoFence(&context->proximity.proximityOff, setting.proximityOff ? 1 : 0);
        const std::u16string path = Path();
        // Taken after the start, because the device holds allocations of its own for as long as it
        // is up. The opens and closes below must bring the count back to exactly this value.
        const size_t poolStarted = machine::pool::OutstandingCount(DRV_POOL_TAG);
        for (bool known : {true, false})
        {
            // Overwrites the number read at the start, to act out the time before prepare hardware
            // has learnt it.
            context->unitNumber = known ? kUnit : DRV_UNIT_NUMBER_UNKNOWN;
            for (const Case& c : cases)
            {
                // The unit state picks the row's array and the setting picks the column. For the
                // empty suffix on Windows 7 with an unknown unit this is unknown[0], which is
                // notReady.
                const Outcome expected = (known ? c.known : c.unknown)[setting.column];
                SCOPED_TRACE(testing::Message() << "name \"" << std::string(c.suffix.begin(), c.suffix.end())
                                                << "\", unit " << (known ? "known" : "unknown"));
                const app::OpenResult opened = app::Open(path + c.suffix);
                if (expected.kind == Kind::Refused)
                {
                    EXPECT_EQ(opened.handle, nullptr);
                    EXPECT_EQ(opened.error, expected.error);
                    EXPECT_EQ(context->clientTable.clientCount, 0u);
                    continue;
                }
                ASSERT_NE(opened.handle, nullptr) << "error " << opened.error;
                EXPECT_EQ(KindOfTable(context), expected.kind);
                // A control handle must not be counted as a client, so only the other two kinds
                // raise the count.
                EXPECT_EQ(context->clientTable.clientCount, expected.kind == Kind::Control ? 0u : 1u);
                // Each handle is closed before the next name is tried, because KindOfTable can
                // judge only a table with a single record.
                EXPECT_TRUE(app::Close(opened.handle));
                EXPECT_EQ(context->clientTable.clientCount, 0u);
                EXPECT_EQ(context->clientTable.ordinaryClientCount, 0u);
                EXPECT_EQ(KindOfTable(context), Kind::Control) << "the table is empty again";
            }
        }
        // The last pass left the number unknown. It is put back before the next Start removes this
        // device.
        context->unitNumber = kUnit;
        EXPECT_EQ(machine::pool::OutstandingCount(DRV_POOL_TAG), poolStarted);
    }
    // The device of the last setting is still up with its own allocations, so the count cannot be
    // expected to equal the one from before the first start.
    EXPECT_GE(machine::pool::OutstandingCount(DRV_POOL_TAG), poolBefore);
}

// Holds one ordinary and one no-name handle in the same process and closes them in both orders.
// Each close must take away only its own record, even though both records have the same owner.
TEST_F(FileObjectsTest, EachHandleReleasesItsOwnRecord)
{
    PDEVICE_CONTEXT context = Start(10, 0);
    ASSERT_NE(context, nullptr);
    const std::u16string path = Path();
    // Closing either handle first: the other handle's record stays and the handle keeps working.
    for (bool ordinaryFirst : {true, false})
    {
        SCOPED_TRACE(ordinaryFirst ? "ordinary handle closed first" : "no-name handle closed first");
        const app::OpenResult ordinary = app::Open(path + u"\\5");
        ASSERT_NE(ordinary.handle, nullptr) << "error " << ordinary.error;
        const app::OpenResult noName = app::Open(path);
        ASSERT_NE(noName.handle, nullptr) << "error " << noName.error;
        ASSERT_EQ(context->clientTable.clientCount, 2u);
        // With an empty table the first ordinary client lands in slot 0 and the first no-name
        // client in slot 8.
        PCLIENT_RECORD ordinaryRecord = context->clientTable.clients[0];
        PCLIENT_RECORD noNameRecord = context->clientTable.clients[8];
        ASSERT_NE(ordinaryRecord, nullptr);
        ASSERT_NE(noNameRecord, nullptr);
        EXPECT_EQ(ordinaryRecord->owner, noNameRecord->owner) << "one process holds both";

        // A second handle of each kind in the same process is refused, and refuses nothing else.
        EXPECT_EQ(app::Open(path + u"\\5").error, kSharingViolation);
        EXPECT_EQ(app::Open(path).error, kSharingViolation) << "one unclaimed no-name handle per process";

        void* first = ordinaryFirst ? ordinary.handle : noName.handle;
        void* second = ordinaryFirst ? noName.handle : ordinary.handle;
        // The record behind the handle that is still open. It is the only one of the two that may
        // be read after the first close.
        PCLIENT_RECORD kept = ordinaryFirst ? noNameRecord : ordinaryRecord;
        EXPECT_TRUE(app::Close(first));
        EXPECT_EQ(context->clientTable.clientCount, 1u);
        // The kept record must not move when its neighbour goes: it stays in slot 8 or slot 0.
        EXPECT_EQ(SlotOf(context, kept), ordinaryFirst ? 8 : 0);
        EXPECT_EQ(kept->openCount, 1);
        // clientCount covers both kinds, but this counter covers ordinary handles only, so it
        // falls to 0 when the ordinary one was closed first.
        EXPECT_EQ(context->clientTable.ordinaryClientCount, ordinaryFirst ? 0u : 1u);

        // The remaining handle still reaches the reader.
        const app::IoctlResult name =
            app::OpenAndControl(path + u"\\+ioctl", LOWER_IOCTL_GET_PRODUCT_NAME, {0, 0, 0, 0}, 64);
        EXPECT_TRUE(name.ok) << "error " << name.error;
        // The freed kind can be opened again next to the kept one.
        const app::OpenResult again = app::Open(ordinaryFirst ? path + u"\\5" : path);
        ASSERT_NE(again.handle, nullptr) << "error " << again.error;
        // The control handle used just above adds no record, so the 2 stands for the kept handle
        // and the reopened one.
        EXPECT_EQ(context->clientTable.clientCount, 2u);
        EXPECT_TRUE(app::Close(again.handle));
        EXPECT_TRUE(app::Close(second));
        EXPECT_EQ(context->clientTable.clientCount, 0u);
        EXPECT_EQ(KindOfTable(context), Kind::Control);
    }
}

// Lets the lower driver refuse the create after the driver has begun its own part of the open. The
// record, both counters and the pool must then be as they were before.
TEST_F(FileObjectsTest, FailedLowerCreateLeavesNothingBehind)
{
    PDEVICE_CONTEXT context = Start(10, 0);
    ASSERT_NE(context, nullptr);
    const std::u16string path = Path();
    const size_t poolBefore = machine::pool::OutstandingCount(DRV_POOL_TAG);
    struct Case
    {
        const char* what;
        std::u16string suffix;
        NTSTATUS lower;
        uint32_t error;
        // Of these refusals only the not-ready one is remembered in the device's error level;
        // access denied leaves it at 0.
        ULONG errorLevel;
    };
    const Case cases[] = {
        {"ordinary, lower refuses", u"\\5", STATUS_ACCESS_DENIED, 5, 0},
        {"no-name, lower refuses", u"", STATUS_ACCESS_DENIED, 5, 0},
        {"ordinary, lower not ready", u"\\5", STATUS_DEVICE_NOT_READY, kNotReady, WRK_ERROR_NOT_READY},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The fault strikes a single create and is then used up, which is why it is injected anew
        // for each case and the plain opens after the loop succeed.
        reader_->InjectFault(sim::UsbCall::Create(), sim::UsbFault::Fail(c.lower));
        const app::OpenResult opened = app::Open(path + c.suffix);
        EXPECT_EQ(opened.handle, nullptr);
        EXPECT_EQ(opened.error, c.error);
        EXPECT_EQ(context->clientTable.clientCount, 0u);
        EXPECT_EQ(context->clientTable.ordinaryClientCount, 0u);
        EXPECT_EQ(KindOfTable(context), Kind::Control);
        EXPECT_EQ(context->power.errorLevel, c.errorLevel);
        EXPECT_EQ(machine::pool::OutstandingCount(DRV_POOL_TAG), poolBefore);
        // The last case leaves the not-ready level behind. It is cleared by hand so that it cannot
        // affect the opens that follow.
        WriteULongNoFence(&context->power.errorLevel, 0);
    }

    // A failed open that reused the process's record gives back only what it took.
    const app::OpenResult ordinary = app::Open(path + u"\\5");
    ASSERT_NE(ordinary.handle, nullptr) << "error " << ordinary.error;
    const app::OpenResult noName = app::Open(path);
    ASSERT_NE(noName.handle, nullptr) << "error " << noName.error;
    // The only no-name record, which the failing open below is meant to share.
    PCLIENT_RECORD shared = context->clientTable.clients[8];
    ASSERT_NE(shared, nullptr);
    shared->unclaimedNoName = 0; // claimed, as the first smart-card request does: a further no-name open reuses it
    const size_t poolHeld = machine::pool::OutstandingCount(DRV_POOL_TAG);
    reader_->InjectFault(sim::UsbCall::Create(), sim::UsbFault::Fail(STATUS_ACCESS_DENIED));
    // Error 5 comes from the lower driver. A sharing violation, 32, would mean that the open had
    // been turned away earlier and had never reused the record.
    EXPECT_EQ(app::Open(path).error, 5u);
    EXPECT_EQ(context->clientTable.clients[8], shared);
    // Had the failed open kept its reference, the count would be 2 and the record would outlive
    // the close of its real handle.
    EXPECT_EQ(shared->openCount, 1);
    EXPECT_EQ(context->clientTable.clientCount, 2u);
    EXPECT_EQ(machine::pool::OutstandingCount(DRV_POOL_TAG), poolHeld);
    EXPECT_TRUE(app::Close(noName.handle));
    EXPECT_TRUE(app::Close(ordinary.handle));
    EXPECT_EQ(context->clientTable.clientCount, 0u);
    EXPECT_EQ(machine::pool::OutstandingCount(DRV_POOL_TAG), poolBefore);
}

// The share rule of ordinary handles is decided with the open's place among them, under the device mutex: two
// processes opening without sharing at the same moment, while a sleeping reader is woken for them, get one handle
// between them.
TEST_F(FileObjectsTest, TwoUnsharedOrdinaryOpensAtOnceGetOneHandle)
{
    PDEVICE_CONTEXT context = Start(10, 0);
    ASSERT_NE(context, nullptr);
    const std::u16string path = Path();
    // Marks the reader as asleep without a real power change, so that both opens run into the
    // wake-up.
    WriteUCharNoFence(&context->power.poweredDown, 1);
    // One process with one thread and the result of its open. The thread writes opened, so it may
    // be read only after the join.
    struct Opener
    {
        machine::Process* process = nullptr;
        machine::ThreadObject* thread = nullptr;
        app::OpenResult opened;
    };
    Opener openers[2];
    for (int i = 0; i < 2; ++i)
    {
        // The thread keeps a reference to this element, which is valid because the array is fixed
        // in size and lives until after both joins.
        Opener& opener = openers[i];
        opener.process = machine::CreateProcess("opener" + std::to_string(i));
        opener.thread = machine::StartThread(opener.process, "open",
                                             [&opener, &path] { opener.opened = app::Open(path + u"\\5", 0); });
    }
    // Which process wins is left open. Only the number of handles and the loser's error are fixed.
    int handles = 0;
    for (Opener& opener : openers)
    {
        machine::JoinThread(opener.thread);
        machine::ReleaseThread(opener.thread);
        if (opener.opened.handle != nullptr)
            ++handles;
        else
            EXPECT_EQ(opener.opened.error, kSharingViolation);
    }
    EXPECT_EQ(handles, 1);
    // The refused open must not keep the place it was given among the ordinary handles, so the
    // counter is 1 and not 2.
    EXPECT_EQ(context->clientTable.ordinaryClientCount, ULONG(handles));
    WriteUCharNoFence(&context->power.poweredDown, 0);
    // The winner's handle is not closed by hand. Ending its process closes it, and that way too
    // must bring the counter back to 0.
    for (Opener& opener : openers)
        machine::TerminateProcess(opener.process);
    EXPECT_EQ(context->clientTable.ordinaryClientCount, 0u);
}

// A request uses the record it looked up by process: a close of another handle of that process (here the handle
// of the record itself) takes the record out of the table but leaves it to the request, whose unpin frees it.
TEST_F(FileObjectsTest, RecordLookedUpForARequestOutlivesItsClose)
{
    PDEVICE_CONTEXT context = Start(10, 0);
    ASSERT_NE(context, nullptr);
    // Taken with no client handle open, so any later difference comes from the client records.
    const size_t poolBefore = machine::pool::OutstandingCount(DRV_POOL_TAG);
    const app::OpenResult opened = app::Open(Path() + u"\\5");
    ASSERT_NE(opened.handle, nullptr);
    const size_t poolOpen = machine::pool::OutstandingCount(DRV_POOL_TAG);
    // The open must cost exactly one allocation, the record itself. The checks below rely on this
    // to tell a freed record from a kept one.
    ASSERT_EQ(poolOpen, poolBefore + 1);

    // Looks the record up as a request does, which also pins it. The open ran on this same thread,
    // so the current process is the record's owner.
    PCLIENT_RECORD record = DRV_FindClientByProcess(context, IoGetCurrentProcess());
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(app::Close(opened.handle));
    EXPECT_EQ(SlotOf(context, record), -1) << "out of the table";
    EXPECT_EQ(context->clientTable.ordinaryClientCount, 0u);
    EXPECT_EQ(machine::pool::OutstandingCount(DRV_POOL_TAG), poolOpen) << "not freed under the request";
    // Writing here is allowed only because the pin still holds the record. After the unpin below
    // it must not be touched again.
    record->counter = 7; // the request goes on writing into it
    DRV_UnpinClient(context, record);
    EXPECT_EQ(machine::pool::OutstandingCount(DRV_POOL_TAG), poolBefore);

    // Unpinned before the close, the close frees it at once.
    const app::OpenResult again = app::Open(Path() + u"\\5");
    ASSERT_NE(again.handle, nullptr);
    // The lookup pins and the outer call unpins at once. The table still holds the record then, so
    // it is not freed until the close.
    DRV_UnpinClient(context, DRV_FindClientByProcess(context, IoGetCurrentProcess()));
    EXPECT_TRUE(app::Close(again.handle));
    EXPECT_EQ(machine::pool::OutstandingCount(DRV_POOL_TAG), poolBefore);
}

// The control handle changes the driver's settings and controls the reader: it opens for administrators and the
// system only, in both of its names; client handles keep their rules for everybody.
TEST_F(FileObjectsTest, ControlHandleOpensForAdministratorsOnly)
{
    PDEVICE_CONTEXT context = Start(10, 0);
    ASSERT_NE(context, nullptr);
    namespace security = machine::security;
    struct Case
    {
        const char* what;
        security::Token token;
        uint32_t controlError; // what opening the control handle gives
    };
    const Case cases[] = {
        {.what = "standard user", .token = security::InteractiveUserToken(false), .controlError = kAccessDenied},
        {.what = "local service",
         .token = security::ServiceToken(security::kSidLocalService),
         .controlError = kAccessDenied},
        {.what = "elevated administrator", .token = security::InteractiveUserToken(true), .controlError = kOk},
        {.what = "system", .token = security::ServiceToken(security::kSidSystem), .controlError = kOk},
    };
    const std::u16string path = Path();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Access is judged by the token of the process that opens, so each case runs in a process
        // of its own, which gets its token before the thread starts.
        machine::Process* process = machine::CreateProcess(c.what);
        security::SetProcessToken(process, c.token);
        // Filled by the thread in the order of its suffixes: the two control names first, then the
        // client name.
        uint32_t errors[3] = {};
        machine::ThreadObject* thread = machine::StartThread(process, "open", [&] {
            const std::u16string suffixes[] = {u"\\+ioctl", u"\\KQ\\+ioctl", u"\\5"};
            for (int i = 0; i < 3; ++i)
                errors[i] = app::Open(path + suffixes[i]).error;
        });
        // The thread writes to locals of this loop body by reference, so it has to end before they
        // are read or go out of scope.
        machine::JoinThread(thread);
        machine::ReleaseThread(thread);
        EXPECT_EQ(errors[0], c.controlError) << "\\+ioctl";
        EXPECT_EQ(errors[1], c.controlError) << "\\KQ\\+ioctl";
        EXPECT_EQ(errors[2], kOk) << "a client handle";
        // The thread left its handles open. Ending the process closes them, which the count of 0
        // below confirms before the next case starts.
        machine::TerminateProcess(process);
        EXPECT_EQ(context->clientTable.clientCount, 0u);
    }
}

// Proximity names cannot reach a record until the proximity side counts its clients, so their parsing is shown on
// the classification itself.
TEST(FileNameClassification, ProximityNamesByPrefixTable)
{
    // One name and its expected classification. On a failure status the other columns are not
    // compared, so the zeros in those rows say nothing.
    struct Case
    {
        std::u16string name;
        NTSTATUS status;
        LONG type;
        LONG ndefKind;
        // Null means that the subtype is not compared, not that there is none: the row with 250
        // letters has one and still gives null here.
        const char16_t* subtype;
        UCHAR writeTag, toPeer, readsTag;
    };
    // The direction counts as much as the name. DeviceArrived is known under Subs only and
    // Windows:WriteTag under Pubs only. Prefixes must match to the end, so NDEFX is not NDEF. The
    // long rows at the end mark the length limit: after "Windows." 250 characters pass and 251 are
    // refused.
    const Case cases[] = {
        {u"\\Pubs\\Windows:WriteTag.x", STATUS_SUCCESS, 2, 0, u"x", 1, 0, 0},
        {u"\\Subs\\Windows:WriteTag.x", STATUS_OBJECT_NAME_NOT_FOUND, 0, 0, nullptr, 0, 0, 0},
        {u"\\Subs\\Windows.chat", STATUS_SUCCESS, 1, 0, u"chat", 0, 1, 1},
        {u"\\Pubs\\Windows.", STATUS_OBJECT_NAME_NOT_FOUND, 0, 0, nullptr, 0, 0, 0},
        {u"\\Pubs\\WindowsUri", STATUS_SUCCESS, 3, 0, nullptr, 0, 1, 1},
        {u"\\Pubs\\WindowsUri:WriteTag", STATUS_SUCCESS, 4, 0, nullptr, 1, 0, 0},
        {u"\\Pubs\\LaunchApp:WriteTag", STATUS_SUCCESS, 9, 0, nullptr, 1, 0, 0},
        {u"\\Subs\\WindowsMime.text/plain", STATUS_SUCCESS, 5, 0, u"text/plain", 0, 1, 1},
        {u"\\Pubs\\WindowsMime:WriteTag.a/b", STATUS_SUCCESS, 6, 0, u"a/b", 1, 0, 0},
        {u"\\Subs\\WindowsMime", STATUS_SUCCESS, 5, 0, nullptr, 0, 1, 1},
        {u"\\Subs\\DeviceArrived", STATUS_SUCCESS, 14, 0, nullptr, 0, 0, 1},
        {u"\\Pubs\\DeviceArrived", STATUS_OBJECT_NAME_NOT_FOUND, 0, 0, nullptr, 0, 0, 0},
        {u"\\Subs\\DeviceDeparted", STATUS_SUCCESS, 15, 0, nullptr, 0, 0, 1},
        {u"\\Subs\\Pairing:Bluetooth", STATUS_SUCCESS, 7, 0, nullptr, 0, 0, 1},
        {u"\\Subs\\Pairing:Wifi", STATUS_OBJECT_NAME_NOT_FOUND, 0, 0, nullptr, 0, 0, 0},
        {u"\\Subs\\WriteableTag", STATUS_SUCCESS, 10, 0, nullptr, 0, 0, 0},
        {u"\\Pubs\\NDEF:WriteTag", STATUS_SUCCESS, 12, 0, nullptr, 1, 0, 0},
        {u"\\Pubs\\NDEF:WriteTagX", STATUS_OBJECT_PATH_NOT_FOUND, 0, 0, nullptr, 0, 0, 0},
        {u"\\Subs\\NDEF:Empty", STATUS_INVALID_PARAMETER, 0, 0, nullptr, 0, 0, 0},
        {u"\\Subs\\NDEF:ext.a.b", STATUS_SUCCESS, 11, 2, u"a.b", 0, 0, 1},
        {u"\\Subs\\NDEF:MIME.x/y", STATUS_SUCCESS, 11, 3, u"x/y", 0, 0, 1},
        {u"\\Subs\\NDEF:URI.http", STATUS_SUCCESS, 11, 4, u"http", 0, 0, 1},
        {u"\\Subs\\NDEF:wkt.U", STATUS_SUCCESS, 11, 5, u"U", 0, 0, 1},
        {u"\\Pubs\\NDEF:wkt.U", STATUS_OBJECT_PATH_NOT_FOUND, 0, 0, nullptr, 0, 0, 0},
        {u"\\Subs\\NDEF:wkt", STATUS_SUCCESS, 11, 5, nullptr, 0, 0, 1},
        {u"\\Subs\\NDEF:Unknown", STATUS_SUCCESS, 11, 6, nullptr, 0, 0, 1},
        {u"\\Subs\\NDEF:Other", STATUS_OBJECT_NAME_NOT_FOUND, 0, 0, nullptr, 0, 0, 0},
        {u"\\Pubs\\NDEF", STATUS_SUCCESS, 11, 0, nullptr, 0, 1, 1},
        {u"\\Pubs\\NDEFX", STATUS_OBJECT_NAME_NOT_FOUND, 0, 0, nullptr, 0, 0, 0},
        {u"\\Pubs\\ApduX", STATUS_SUCCESS, 13, 0, nullptr, 1, 0, 0},
        {u"\\Pubs\\ApduXY", STATUS_OBJECT_NAME_NOT_FOUND, 0, 0, nullptr, 0, 0, 0},
        {u"\\Pubs\\", STATUS_INVALID_PARAMETER, 0, 0, nullptr, 0, 0, 0},
        {u"\\Other\\NDEF", STATUS_OBJECT_NAME_NOT_FOUND, 0, 0, nullptr, 0, 0, 0},
        {u"\\Subs\\Windows." + std::u16string(250, u'a'), STATUS_SUCCESS, 1, 0, nullptr, 0, 1, 1},
        {u"\\Subs\\Windows." + std::u16string(251, u'a'), STATUS_INVALID_PARAMETER, 0, 0, nullptr, 0, 0, 0},
        {u"\\Subs\\NDEF:ext." + std::u16string(491, u'a'), STATUS_INVALID_PARAMETER, 0, 0, nullptr, 0, 0, 0},
        {u"\\Pubs\\Windows." + std::u16string(493, u'a'), STATUS_INVALID_PARAMETER, 0, 0, nullptr, 0, 0, 0},
    };
    // The type name that the rules supply for the ApduX rows, which must match in full, so ApduXY
    // is not found. The string must outlive the rules, which only point at its characters.
    // UNICODE_STRING counts bytes, so these 5 characters give a length of 10.
    std::u16string apdu = u"ApduX";
    UNICODE_STRING apduType{static_cast<USHORT>(apdu.size() * 2), static_cast<USHORT>(apdu.size() * 2),
                            reinterpret_cast<PWCHAR>(apdu.data())};
    // Takes the place of a device: the classification needs only these rules, so no reader is
    // plugged in and the test runs without the fixture.
    DRV_FILE_RULES rules{UTIL_OS_WIN8_OR_LATER, kUnit, TRUE, TRUE, FALSE, &apduType};
    for (const Case& c : cases)
    {
        // A copy of its own, because UNICODE_STRING takes a buffer that is not const.
        std::u16string name = c.name;
        // Cuts the label to 40 characters, so that the rows with hundreds of letters do not flood
        // the output.
        SCOPED_TRACE(std::string(name.begin(), name.begin() + std::min<size_t>(name.size(), 40)));
        UNICODE_STRING string{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                              reinterpret_cast<PWCHAR>(name.data())};
        DRV_FILE_NAME_CLASS result;
        EXPECT_EQ(DRV_ClassifyFileName(&string, &rules, &result), c.status);
        // After a failure the result is not read, as it was never initialised here.
        if (c.status != STATUS_SUCCESS)
            continue;
        EXPECT_EQ(result.kind, DRV_FILE_PROXIMITY);
        EXPECT_EQ(result.proximity.messageType, c.type);
        EXPECT_EQ(result.proximity.ndefKind, c.ndefKind);
        // The character after the leading backslash tells the directions apart: P for Pubs, S for
        // Subs.
        EXPECT_EQ(result.proximity.isPublication, name[1] == u'P');
        EXPECT_EQ(result.proximity.name, string.Buffer + 1) << "the leading backslash is not part of the name";
        // The stored name begins after the leading backslash, so 5 characters skip "Pubs\" or
        // "Subs\", where the full name needs 6. typeLength counts characters and runs to the end,
        // subtype included: for \Subs\Windows.chat it covers "Windows.chat", which is 12.
        EXPECT_EQ(
            std::u16string(reinterpret_cast<const char16_t*>(result.proximity.name) + 5, result.proximity.typeLength),
            name.substr(6));
        if (c.subtype != nullptr)
        {
            // The offset counts characters from the stored name, not from the type. In
            // \Subs\Windows.chat the subtype starts at 13, that is 5 for "Subs\" and 8 for
            // "Windows.", and is 4 long.
            EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(result.proximity.name) +
                                         result.proximity.subtypeOffset,
                                     result.proximity.subtypeLength),
                      c.subtype);
        }
        EXPECT_EQ(result.proximity.writeTag, c.writeTag);
        EXPECT_EQ(result.proximity.toPeer, c.toPeer);
        EXPECT_EQ(result.proximity.readsTag, c.readsTag);
    }
}

TEST(FileNameClassification, NumberParseStaysInsideTheName)
{
    // Odd lengths and lengths past the buffer are refused before any character is read.
    char16_t text[] = u"\\12";
    struct Case
    {
        // Both are in bytes, two to a character, so the whole text of a backslash and two digits
        // is 6.
        USHORT length, maximum;
        NTSTATUS status;
        ULONG number;
    };
    // Length 4 cuts the text to the backslash and the 1, which gives 1 and not 12. Length 2 leaves
    // the backslash alone, which succeeds with the number 0. Lengths 1 and 5 end inside a
    // character, 6 of 4 runs past the buffer, and 0 has not even the backslash.
    const Case cases[] = {
        {6, 6, STATUS_SUCCESS, 12},          {4, 6, STATUS_SUCCESS, 1},           {2, 6, STATUS_SUCCESS, 0},
        {1, 6, STATUS_INVALID_PARAMETER, 0}, {5, 6, STATUS_INVALID_PARAMETER, 0}, {6, 4, STATUS_INVALID_PARAMETER, 0},
        {0, 6, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "length " << c.length << " of " << c.maximum);
        UNICODE_STRING name{c.length, c.maximum, reinterpret_cast<PWCHAR>(text)};
        // No case expects 99, so a successful parse that forgot to store its number would be
        // noticed, even where the number is 0.
        ULONG number = 99;
        EXPECT_EQ(DRV_ParseFileNameNumber(&name, &number), c.status);
        if (c.status == STATUS_SUCCESS)
        {
            EXPECT_EQ(number, c.number);
        }
    }
}

} // namespace
