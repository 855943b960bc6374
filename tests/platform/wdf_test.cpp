// The kernel-mode driver framework over the host's WDM: a filter on the framework above a WDM function driver
// written here, driven through the PnP manager and the I/O manager the way the product's driver is.
#include "host_test.h"

#include <ntddk.h>
#include <wdf.h>

#include "machine/io_manager.h"
#include "machine/machine.h"
#include "machine/objects.h"
#include "machine/pnp.h"
#include "machine/pool.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace
{

// ---- A log both drivers write, in the order things happen ----

machine::HostMutex g_logLock;
std::vector<std::string> g_log;

void Log(const std::string& entry)
{
    std::lock_guard<machine::HostMutex> guard(g_logLock);
    g_log.push_back(entry);
}

std::vector<std::string> TakeLog()
{
    std::lock_guard<machine::HostMutex> guard(g_logLock);
    std::vector<std::string> log;
    log.swap(g_log);
    return log;
}

std::string Hex(ULONG value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

constexpr GUID kInterfaceGuid = {0x6d1c1f0a, 0x37b2, 0x4c55, {0x9a, 0x21, 0x3e, 0x40, 0x5b, 0x11, 0x7c, 0x02}};
constexpr GUID kClassGuid = {0x6d1c1f0b, 0x37b2, 0x4c55, {0x9a, 0x21, 0x3e, 0x40, 0x5b, 0x11, 0x7c, 0x02}};
constexpr ULONG kFilterPoolTag = machine::pool::TagFromString("WfFt");

// Control codes the function driver answers.
constexpr ULONG kLowerEcho = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kLowerFail = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS); // NOT_READY
constexpr ULONG kLowerHold = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS); // until cancel

// ---- The WDM function driver below the filter ----

struct LowerExtension
{
    PDEVICE_OBJECT below;
};

// What the function driver saw of one read, write or device control.
struct LowerIo
{
    UCHAR major;
    ULONG code;
    PETHREAD thread;
    ULONG length;
    bool mdl;
    std::string data;
};

machine::HostMutex g_lowerLock;
std::vector<LowerIo> g_lowerIo;
std::vector<PIRP> g_lowerHeld;

std::vector<LowerIo> TakeLowerIo()
{
    std::lock_guard<machine::HostMutex> guard(g_lowerLock);
    std::vector<LowerIo> io;
    io.swap(g_lowerIo);
    return io;
}

NTSTATUS LowerComplete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

VOID LowerCancel(PDEVICE_OBJECT device, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    {
        std::lock_guard<machine::HostMutex> guard(g_lowerLock);
        std::erase(g_lowerHeld, irp);
    }
    Log("lower:cancelled");
    LowerComplete(irp, STATUS_CANCELLED, 0);
}

NTSTATUS LowerTransfer(PDEVICE_OBJECT device, PIRP irp, PIO_STACK_LOCATION stack)
{
    LowerIo io{stack->MajorFunction, 0, PsGetCurrentThread(), 0, irp->MdlAddress != nullptr, {}};
    UCHAR* buffer = irp->MdlAddress != nullptr
                        ? static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
                        : static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    switch (stack->MajorFunction)
    {
        case IRP_MJ_READ:
            io.length = stack->Parameters.Read.Length;
            std::memset(buffer, 'R', io.length);
            information = io.length;
            break;
        case IRP_MJ_WRITE:
            io.length = stack->Parameters.Write.Length;
            io.data.assign(reinterpret_cast<char*>(buffer), io.length);
            information = io.length;
            break;
        default: {
            io.code = stack->Parameters.DeviceIoControl.IoControlCode;
            const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
            const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
            io.length = in;
            if (in != 0)
                io.data.assign(reinterpret_cast<char*>(buffer), in);
            if (io.code == kLowerFail)
                status = STATUS_DEVICE_NOT_READY;
            else if (io.code == kLowerHold)
            {
                IoMarkIrpPending(irp);
                std::lock_guard<machine::HostMutex> guard(g_lowerLock);
                g_lowerIo.push_back(io);
                IoSetCancelRoutine(irp, LowerCancel);
                if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr)
                    LowerComplete(irp, STATUS_CANCELLED, 0);
                else
                    g_lowerHeld.push_back(irp);
                return STATUS_PENDING;
            }
            else
                information = std::min(in, out); // echo: the system buffer already holds the input
            break;
        }
    }
    {
        std::lock_guard<machine::HostMutex> guard(g_lowerLock);
        g_lowerIo.push_back(io);
    }
    return LowerComplete(irp, status, information);
}

NTSTATUS LowerDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    auto* extension = static_cast<LowerExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction)
    {
        case IRP_MJ_PNP: {
            const UCHAR minor = stack->MinorFunction;
            if (minor == IRP_MN_START_DEVICE)
                Log("lower:START");
            else if (minor == IRP_MN_SURPRISE_REMOVAL)
                Log("lower:SURPRISE");
            else if (minor == IRP_MN_REMOVE_DEVICE)
                Log("lower:REMOVE");
            IoSkipCurrentIrpStackLocation(irp);
            const NTSTATUS status = IoCallDriver(extension->below, irp);
            if (minor == IRP_MN_REMOVE_DEVICE)
            {
                IoDetachDevice(extension->below);
                IoDeleteDevice(device);
            }
            return status;
        }
        case IRP_MJ_POWER:
            if (stack->MinorFunction == IRP_MN_SET_POWER)
                Log(stack->Parameters.Power.Type == SystemPowerState
                        ? "lower:S-IRP"
                        : "lower:D-IRP D" + std::to_string(int(stack->Parameters.Power.State.DeviceState) - 1));
            IoSkipCurrentIrpStackLocation(irp);
            return PoCallDriver(extension->below, irp);
        case IRP_MJ_SYSTEM_CONTROL:
            Log("lower:WMI " + std::to_string(stack->MinorFunction));
            return LowerComplete(irp, STATUS_SUCCESS, 0);
        case IRP_MJ_CREATE:
            Log("lower:CREATE");
            // As the reader's own driver does: the opening process is the handle's owner.
            stack->FileObject->FsContext = IoGetCurrentProcess();
            return LowerComplete(irp, STATUS_SUCCESS, 0);
        case IRP_MJ_CLEANUP: Log("lower:CLEANUP"); return LowerComplete(irp, STATUS_SUCCESS, 0);
        case IRP_MJ_CLOSE: Log("lower:CLOSE"); return LowerComplete(irp, STATUS_SUCCESS, 0);
        case IRP_MJ_READ:
        case IRP_MJ_WRITE:
        case IRP_MJ_DEVICE_CONTROL: return LowerTransfer(device, irp, stack);
        default: return LowerComplete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS LowerAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(LowerExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    device->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    static_cast<LowerExtension*>(device->DeviceExtension)->below = IoAttachDeviceToDeviceStack(device, pdo);
    device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    return STATUS_SUCCESS;
}

LONG LowerDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    for (auto& entry : driver->MajorFunction)
        entry = LowerDispatch;
    driver->DriverExtension->AddDevice = LowerAddDevice;
    driver->DriverUnload = [](PDRIVER_OBJECT) {};
    return STATUS_SUCCESS;
}

// ---- The filter on the framework ----

struct DEVICE_CTX
{
    ULONG marker;
    ULONG_PTR words[7];
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CTX, GetDeviceCtx)

struct FILE_CTX
{
    ULONG_PTR words[2];
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(FILE_CTX, GetFileCtx)

using IoctlHook = std::function<void(WDFQUEUE, WDFREQUEST, size_t, size_t, ULONG)>;
using ReadHook = std::function<void(WDFQUEUE, WDFREQUEST, size_t)>;
using StopHook = std::function<void(WDFQUEUE, WDFREQUEST, ULONG)>;

struct FilterConfig
{
    bool preprocessWmi = false;
    bool readCallback = false;
    bool fileCallbacks = false;
};

FilterConfig g_config;
IoctlHook g_onIoctl;
ReadHook g_onRead;
StopHook g_onStop;
WDFDEVICE g_device;
WDFQUEUE g_queue;
WDFWAITLOCK g_waitLock;
WDFFILEOBJECT g_createdFile;

std::string StateName(WDF_POWER_DEVICE_STATE state)
{
    static const char* const kNames[] = {"Invalid", "D0", "D1", "D2", "D3", "D3Final", "Hibernate"};
    return state < WdfPowerDeviceMaximum ? kNames[state] : "?";
}

NTSTATUS FilterPrepareHardware(WDFDEVICE device, WDFCMRESLIST raw, WDFCMRESLIST translated)
{
    Log("PrepareHardware");
    return STATUS_SUCCESS;
}

NTSTATUS FilterReleaseHardware(WDFDEVICE device, WDFCMRESLIST translated)
{
    Log("ReleaseHardware");
    return STATUS_SUCCESS;
}

NTSTATUS FilterD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous)
{
    Log("D0Entry(" + StateName(previous) + ")");
    return STATUS_SUCCESS;
}

NTSTATUS FilterD0ExitPre(WDFDEVICE device, WDF_POWER_DEVICE_STATE target)
{
    Log("D0ExitPre(" + StateName(target) + ")");
    return STATUS_SUCCESS;
}

NTSTATUS FilterD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE target)
{
    Log("D0Exit(" + StateName(target) + ") action " + std::to_string(WdfDeviceGetSystemPowerAction(device)));
    return STATUS_SUCCESS;
}

VOID FilterSurpriseRemoval(WDFDEVICE device)
{
    Log("SurpriseRemoval");
}

VOID FilterIoctl(WDFQUEUE queue, WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code)
{
    if (g_onIoctl)
        g_onIoctl(queue, request, outputLength, inputLength, code);
    else
        WdfRequestComplete(request, STATUS_SUCCESS);
}

VOID FilterRead(WDFQUEUE queue, WDFREQUEST request, size_t length)
{
    g_onRead(queue, request, length);
}

VOID FilterStop(WDFQUEUE queue, WDFREQUEST request, ULONG flags)
{
    Log("IoStop " + Hex(flags));
    if (g_onStop)
        g_onStop(queue, request, flags);
}

NTSTATUS FilterPreprocessWmi(WDFDEVICE device, PIRP irp)
{
    Log("Preprocess WMI " + std::to_string(IoGetCurrentIrpStackLocation(irp)->MinorFunction));
    IoSkipCurrentIrpStackLocation(irp);
    return WdfDeviceWdmDispatchPreprocessedIrp(device, irp);
}

// The product's way with creates: down the stack synchronously, completed here with what came back.
VOID FilterFileCreate(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT file)
{
    g_createdFile = file;
    Log("FileCreate");
    WdfRequestFormatRequestUsingCurrentType(request);
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    if (!WdfRequestSend(request, WdfDeviceGetIoTarget(device), &options))
        Log("create not sent");
    WdfRequestComplete(request, WdfRequestGetStatus(request));
}

VOID FilterFileClose(WDFFILEOBJECT file)
{
    Log(file == g_createdFile ? "FileClose" : "FileClose of another file");
}

VOID LogCleanup(const char* what, WDFOBJECT object)
{
    Log(std::string("cleanup:") + what);
}

NTSTATUS FilterDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT init)
{
    WdfFdoInitSetFilter(init);
    WdfDeviceInitSetDeviceType(init, FILE_DEVICE_SMARTCARD);
    // Ignored for a filter: it moves data the way the driver below does.
    WdfDeviceInitSetIoType(init, WdfDeviceIoBuffered);
    if (g_config.preprocessWmi)
    {
        const NTSTATUS status =
            WdfDeviceInitAssignWdmIrpPreprocessCallback(init, FilterPreprocessWmi, IRP_MJ_SYSTEM_CONTROL, nullptr, 0);
        if (!NT_SUCCESS(status))
            return status;
    }
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = FilterPrepareHardware;
    pnp.EvtDeviceReleaseHardware = FilterReleaseHardware;
    pnp.EvtDeviceD0Entry = FilterD0Entry;
    pnp.EvtDeviceD0Exit = FilterD0Exit;
    pnp.EvtDeviceD0ExitPreInterruptsDisabled = FilterD0ExitPre;
    pnp.EvtDeviceSurpriseRemoval = FilterSurpriseRemoval;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);

    if (g_config.fileCallbacks)
    {
        WDF_FILEOBJECT_CONFIG fileConfig;
        WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, FilterFileCreate, FilterFileClose, WDF_NO_EVENT_CALLBACK);
        fileConfig.AutoForwardCleanupClose = WdfFalse;
        fileConfig.FileObjectClass =
            static_cast<WDF_FILEOBJECT_CLASS>(WdfFileObjectWdfCannotUseFsContexts | WdfFileObjectCanBeOptional);
        WDF_OBJECT_ATTRIBUTES fileAttributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&fileAttributes, FILE_CTX);
        fileAttributes.EvtCleanupCallback = [](WDFOBJECT object) { LogCleanup("file", object); };
        WdfDeviceInitSetFileObjectConfig(init, &fileConfig, &fileAttributes);
    }

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DEVICE_CTX);
    attributes.EvtCleanupCallback = [](WDFOBJECT object) { LogCleanup("device", object); };
    attributes.EvtDestroyCallback = [](WDFOBJECT) { Log("destroy:device"); };
    WDFDEVICE device = nullptr;
    NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(status))
        return status;
    GetDeviceCtx(device)->marker = 0x5A5A;

    WDF_IO_QUEUE_CONFIG queueConfig;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
    queueConfig.EvtIoDeviceControl = FilterIoctl;
    queueConfig.EvtIoStop = FilterStop;
    if (g_config.readCallback)
        queueConfig.EvtIoRead = FilterRead;
    WDF_OBJECT_ATTRIBUTES queueAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&queueAttributes);
    queueAttributes.EvtCleanupCallback = [](WDFOBJECT object) { LogCleanup("queue", object); };
    queueAttributes.EvtDestroyCallback = [](WDFOBJECT) { Log("destroy:queue"); };
    status = WdfIoQueueCreate(device, &queueConfig, &queueAttributes, &g_queue);
    if (!NT_SUCCESS(status))
        return status;

    WDF_OBJECT_ATTRIBUTES lockAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&lockAttributes);
    lockAttributes.ParentObject = device;
    lockAttributes.EvtCleanupCallback = [](WDFOBJECT object) { LogCleanup("lock", object); };
    lockAttributes.EvtDestroyCallback = [](WDFOBJECT) { Log("destroy:lock"); };
    status = WdfWaitLockCreate(&lockAttributes, &g_waitLock);
    if (!NT_SUCCESS(status))
        return status;
    status = WdfDeviceCreateDeviceInterface(device, &kInterfaceGuid, nullptr);
    g_device = device;
    return status;
}

LONG FilterDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, FilterDeviceAdd);
    config.DriverPoolTag = kFilterPoolTag;
    return WdfDriverCreate(driver, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

// ---- The stack under test ----

class WdfStackTest : public HostTest
{
  protected:
    void TearDown() override
    {
        if (file_ != nullptr)
            CloseFile();
        if (device_ != nullptr)
        {
            EXPECT_TRUE(machine::pnp::RemoveDevice(device_).ok());
        }
        for (const char16_t* service : {u"wdffilter", u"wdflower"})
        {
            if (machine::pnp::Driver* driver = machine::pnp::FindDriver(service))
            {
                EXPECT_TRUE(machine::pnp::UnloadDriver(driver).ok());
            }
        }
        g_onIoctl = nullptr;
        g_onRead = nullptr;
        g_onStop = nullptr;
        TakeLog();
        TakeLowerIo();
    }

    // Builds the stack (the WDM function driver, the filter above it) and starts it.
    void Build(const FilterConfig& config)
    {
        g_config = config;
        g_device = nullptr;
        g_createdFile = nullptr;
        machine::pnp::DeviceConfig device;
        device.instancePath = u"ROOT\\WDFTEST\\0000";
        device.hardwareIds = {u"ROOT\\WDFTEST"};
        device.classGuid = kClassGuid;
        device.function.serviceName = u"wdflower";
        device.function.entry = LowerDriverEntry;
        machine::pnp::DriverImage filter;
        filter.serviceName = u"wdffilter";
        filter.entry = FilterDriverEntry;
        filter.poolTags = {kFilterPoolTag};
        device.upperFilters = {filter};
        machine::pnp::Report report;
        device_ = machine::pnp::CreateDevice(device, &report);
        ASSERT_NE(device_, nullptr) << report.Describe();
        ASSERT_NE(g_device, nullptr);
        report = machine::pnp::StartDevice(device_);
        ASSERT_TRUE(report.ok()) << report.Describe();
    }

    void Open()
    {
        const std::vector<machine::io::InterfaceInfo> interfaces = machine::io::Interfaces(&kInterfaceGuid, true);
        ASSERT_EQ(interfaces.size(), 1u);
        void* file = nullptr;
        ASSERT_EQ(machine::io::OpenFile(interfaces[0].devicePath, GENERIC_READ | GENERIC_WRITE, 0, 3, false, &file),
                  STATUS_SUCCESS);
        handle_ = machine::io::InsertFileHandle(machine::CurrentProcess(), file, GENERIC_READ | GENERIC_WRITE);
        file_ = file;
        machine::io::ReleaseFile(file);
    }

    void CloseFile()
    {
        machine::CloseHandleValue(machine::CurrentProcess(), handle_);
        file_ = nullptr;
        handle_ = nullptr;
    }

    machine::io::Result Ioctl(ULONG code, void* input, ULONG inputLength, void* output, ULONG outputLength)
    {
        machine::io::Request request;
        request.majorFunction = IRP_MJ_DEVICE_CONTROL;
        request.ioControlCode = code;
        request.inputBuffer = input;
        request.inputLength = inputLength;
        request.outputBuffer = output;
        request.outputLength = outputLength;
        return machine::io::Call(file_, request);
    }

    machine::io::Result Read(void* buffer, ULONG length)
    {
        machine::io::Request request;
        request.majorFunction = IRP_MJ_READ;
        request.outputBuffer = buffer;
        request.outputLength = length;
        return machine::io::Call(file_, request);
    }

    // Lets other host threads run until the default queue holds the given numbers of requests.
    void WaitForQueue(ULONG waiting, ULONG owned)
    {
        for (int i = 0; i < 1000; ++i)
        {
            ULONG queued = 0;
            ULONG driver = 0;
            WdfIoQueueGetState(g_queue, &queued, &driver);
            if (queued == waiting && driver == owned)
                return;
            machine::Sleep100ns(Ms(1));
        }
        FAIL() << "the queue never held " << waiting << " waiting and " << owned << " owned requests";
    }

    machine::ThreadObject* Spawn(const char* name, std::function<void()> body)
    {
        return machine::StartThread(machine::CurrentProcess(), name, std::move(body));
    }

    static void Join(machine::ThreadObject* thread)
    {
        machine::JoinThread(thread);
        machine::ReleaseThread(thread);
    }

    machine::pnp::Device* device_ = nullptr;
    void* file_ = nullptr;
    void* handle_ = nullptr;
};

// ---- PnP and power: the framework's order of callbacks ----

enum class Step
{
    Sleep,
    Resume,
    SurpriseRemove,
    Remove,
};

struct LifecycleCase
{
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> expected; // the log after the start
};

const std::vector<std::string> kDeletion = {"cleanup:lock", "cleanup:queue", "cleanup:device",
                                            "destroy:lock", "destroy:queue", "destroy:device"};

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

const std::vector<std::string> kSleep = {"lower:S-IRP", "D0ExitPre(D3)", "D0Exit(D3) action 2", "lower:D-IRP D3"};
const std::vector<std::string> kResume = {"lower:S-IRP", "lower:D-IRP D0", "D0Entry(D3)"};
const std::vector<std::string> kRemovalPowerDown = {"D0ExitPre(D3Final)", "D0Exit(D3Final) action 0",
                                                    "ReleaseHardware"};

const LifecycleCase kLifecycleCases[] = {
    {"Remove", {Step::Remove}, Concat({kRemovalPowerDown, {"lower:REMOVE"}, kDeletion})},
    {"SleepResumeRemove",
     {Step::Sleep, Step::Resume, Step::Remove},
     Concat({kSleep, kResume, kRemovalPowerDown, {"lower:REMOVE"}, kDeletion})},
    {"SurpriseRemoval",
     {Step::SurpriseRemove, Step::Remove},
     Concat({{"SurpriseRemoval"}, kRemovalPowerDown, {"lower:SURPRISE", "lower:REMOVE"}, kDeletion})},
    // Asleep, the device has left D0 already: only the hardware is released.
    {"SurpriseRemovalAsleep",
     {Step::Sleep, Step::SurpriseRemove, Step::Remove},
     Concat({kSleep, {"SurpriseRemoval", "ReleaseHardware", "lower:SURPRISE", "lower:REMOVE"}, kDeletion})},
};

class WdfLifecycleTest : public WdfStackTest, public ::testing::WithParamInterface<LifecycleCase>
{
};

TEST_P(WdfLifecycleTest, CallbacksRunInTheFrameworksOrder)
{
    Build({});
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"lower:START", "PrepareHardware", "D0Entry(D3Final)"}));
    EXPECT_EQ(GetDeviceCtx(g_device)->marker, 0x5A5Au);

    for (Step step : GetParam().steps)
    {
        machine::pnp::Report report;
        switch (step)
        {
            case Step::Sleep:
                report = machine::pnp::SetPower(device_, machine::pnp::SystemPower::Sleeping3,
                                                machine::pnp::PowerAction::Sleep);
                break;
            case Step::Resume:
                report = machine::pnp::ResumePower(device_);
                EXPECT_EQ(WdfDeviceGetSystemPowerAction(g_device), PowerActionNone);
                break;
            case Step::SurpriseRemove: report = machine::pnp::SurpriseRemove(device_); break;
            case Step::Remove:
                report = machine::pnp::RemoveDevice(device_);
                device_ = nullptr;
                break;
        }
        EXPECT_TRUE(report.ok()) << report.Describe();
    }
    EXPECT_EQ(TakeLog(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Sequences, WdfLifecycleTest, ::testing::ValuesIn(kLifecycleCases),
                         [](const ::testing::TestParamInfo<LifecycleCase>& param) { return param.param.name; });

// ---- Requests presented by the default queue ----

struct BufferCase
{
    const char* name;
    UCHAR major = IRP_MJ_DEVICE_CONTROL;
    ULONG method = METHOD_BUFFERED;
    ULONG inputLength = 0;
    ULONG outputLength = 0;
    size_t minimumInput = 0;
    size_t minimumOutput = 0;
    NTSTATUS inputStatus = STATUS_SUCCESS;
    NTSTATUS outputStatus = STATUS_SUCCESS;
};

const BufferCase kBufferCases[] = {
    {.name = "buffered", .inputLength = 4, .outputLength = 8, .minimumInput = 4, .minimumOutput = 8},
    {.name = "input below minimum",
     .inputLength = 4,
     .outputLength = 8,
     .minimumInput = 5,
     .inputStatus = STATUS_BUFFER_TOO_SMALL},
    {.name = "no input", .outputLength = 8, .inputStatus = STATUS_BUFFER_TOO_SMALL},
    {.name = "direct output",
     .method = METHOD_OUT_DIRECT,
     .inputLength = 4,
     .outputLength = 16,
     .minimumInput = 1,
     .minimumOutput = 16},
    {.name = "neither",
     .method = METHOD_NEITHER,
     .inputLength = 4,
     .outputLength = 4,
     .inputStatus = STATUS_INVALID_DEVICE_REQUEST,
     .outputStatus = STATUS_INVALID_DEVICE_REQUEST},
    {.name = "read",
     .major = IRP_MJ_READ,
     .method = 0,
     .outputLength = 8,
     .minimumOutput = 8,
     .inputStatus = STATUS_INVALID_DEVICE_REQUEST},
};

TEST_F(WdfStackTest, RequestsArePresentedOnTheCallersThreadWithTheirBuffers)
{
    Build({.readCallback = true});
    Open();
    // A filter moves data as the driver below it does, whatever I/O type it asked for.
    EXPECT_NE(WdfDeviceWdmGetDeviceObject(g_device)->Flags & DO_DIRECT_IO, 0u);
    EXPECT_EQ(WdfDeviceWdmGetDeviceObject(g_device)->DeviceType, ULONG(FILE_DEVICE_SMARTCARD));

    struct Seen
    {
        bool presented = false;
        PETHREAD thread = nullptr;
        size_t inputLength = 0;
        size_t outputLength = 0;
        ULONG code = 0;
        NTSTATUS inputStatus = 0;
        NTSTATUS outputStatus = 0;
        std::string input;
    };
    for (const BufferCase& test : kBufferCases)
    {
        SCOPED_TRACE(test.name);
        Seen seen;
        auto present = [&](WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code) {
            seen.presented = true;
            seen.thread = PsGetCurrentThread();
            seen.inputLength = inputLength;
            seen.outputLength = outputLength;
            seen.code = code;
            PVOID in = nullptr;
            PVOID out = nullptr;
            size_t length = 0;
            seen.inputStatus = WdfRequestRetrieveInputBuffer(request, test.minimumInput, &in, &length);
            if (NT_SUCCESS(seen.inputStatus))
                seen.input.assign(static_cast<char*>(in), length);
            seen.outputStatus = WdfRequestRetrieveOutputBuffer(request, test.minimumOutput, &out, &length);
            if (NT_SUCCESS(seen.outputStatus))
                std::memset(out, 'o', length);
            WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, NT_SUCCESS(seen.outputStatus) ? length : 0);
        };
        g_onIoctl = [&](WDFQUEUE, WDFREQUEST request, size_t out, size_t in, ULONG code) {
            present(request, out, in, code);
        };
        g_onRead = [&](WDFQUEUE, WDFREQUEST request, size_t length) { present(request, length, 0, 0); };

        const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, test.method, FILE_ANY_ACCESS);
        std::string input(test.inputLength, 'i');
        std::string output(test.outputLength, '-');
        const machine::io::Result result =
            test.major == IRP_MJ_READ ? Read(output.data(), test.outputLength)
                                      : Ioctl(code, input.data(), test.inputLength, output.data(), test.outputLength);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        ASSERT_TRUE(seen.presented);
        EXPECT_EQ(seen.thread, PsGetCurrentThread());
        EXPECT_EQ(seen.inputLength, test.inputLength);
        EXPECT_EQ(seen.outputLength, test.outputLength);
        EXPECT_EQ(seen.code, test.major == IRP_MJ_READ ? 0 : code);
        EXPECT_EQ(seen.inputStatus, test.inputStatus);
        EXPECT_EQ(seen.outputStatus, test.outputStatus);
        if (NT_SUCCESS(test.inputStatus))
        {
            EXPECT_EQ(seen.input, input);
        }
        if (NT_SUCCESS(test.outputStatus) && test.method != METHOD_NEITHER)
        {
            EXPECT_EQ(result.information, test.outputLength);
            EXPECT_EQ(output, std::string(test.outputLength, 'o'));
        }
    }

    // Zero-length reads are the framework's to complete: the driver never sees them.
    bool presented = false;
    g_onRead = [&](WDFQUEUE, WDFREQUEST request, size_t) {
        presented = true;
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
    char byte = 0;
    EXPECT_EQ(Read(&byte, 0).status, STATUS_SUCCESS);
    EXPECT_FALSE(presented);
}

// What the filter has no callback or handler for goes down the stack untouched; WMI meets the preprocess
// callback first when there is one.
struct ForwardingCase
{
    const char* name;
    bool preprocessWmi;
    std::vector<std::string> wmiLog;
};

const ForwardingCase kForwardingCases[] = {
    {"without preprocessing", false, {"lower:WMI 2"}},
    {"with preprocessing", true, {"Preprocess WMI 2", "lower:WMI 2"}},
};

TEST_F(WdfStackTest, FilterForwardsWhatItDoesNotHandle)
{
    for (const ForwardingCase& test : kForwardingCases)
    {
        SCOPED_TRACE(test.name);
        Build({.preprocessWmi = test.preprocessWmi});
        Open();
        TakeLog();
        TakeLowerIo();

        char data[6] = {};
        const machine::io::Result read = Read(data, sizeof data);
        EXPECT_EQ(read.status, STATUS_SUCCESS);
        EXPECT_EQ(read.information, sizeof data);
        EXPECT_EQ(std::string(data, sizeof data), "RRRRRR");
        const std::vector<LowerIo> io = TakeLowerIo();
        ASSERT_EQ(io.size(), 1u);
        EXPECT_EQ(io[0].major, IRP_MJ_READ);
        EXPECT_EQ(io[0].thread, PsGetCurrentThread());
        EXPECT_TRUE(io[0].mdl);

        machine::pnp::WmiRequest wmi;
        wmi.minorFunction = IRP_MN_CHANGE_SINGLE_INSTANCE;
        EXPECT_TRUE(machine::pnp::SystemControl(device_, wmi).ok());
        EXPECT_EQ(TakeLog(), test.wmiLog);

        CloseFile();
        EXPECT_TRUE(machine::pnp::RemoveDevice(device_).ok());
        device_ = nullptr;
    }
}

// WdfRequestSend says whether the request went down, not how it went: the lower driver's verdict is the status.
struct SendCase
{
    const char* name;
    ULONG flags;
    ULONG lowerCode;
    NTSTATUS callerStatus;
};

const SendCase kSendCases[] = {
    {"synchronous, lower fails", WDF_REQUEST_SEND_OPTION_SYNCHRONOUS, kLowerFail, STATUS_DEVICE_NOT_READY},
    {"synchronous, lower echoes", WDF_REQUEST_SEND_OPTION_SYNCHRONOUS, kLowerEcho, STATUS_SUCCESS},
    {"send and forget, lower fails", WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET, kLowerFail, STATUS_DEVICE_NOT_READY},
    {"send and forget, lower echoes", WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET, kLowerEcho, STATUS_SUCCESS},
};

TEST_F(WdfStackTest, RequestSendReportsThatTheRequestWentDown)
{
    Build({});
    Open();
    for (const SendCase& test : kSendCases)
    {
        SCOPED_TRACE(test.name);
        BOOLEAN sent = FALSE;
        NTSTATUS statusAfterSend = STATUS_PENDING;
        g_onIoctl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
            WdfRequestFormatRequestUsingCurrentType(request);
            WDF_REQUEST_SEND_OPTIONS options;
            WDF_REQUEST_SEND_OPTIONS_INIT(&options, test.flags);
            sent = WdfRequestSend(request, WdfDeviceGetIoTarget(g_device), &options);
            if (test.flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS)
            {
                statusAfterSend = WdfRequestGetStatus(request);
                WdfRequestComplete(request, statusAfterSend);
            }
        };
        char input[] = "ping";
        char output[8] = {};
        const machine::io::Result result = Ioctl(test.lowerCode, input, 4, output, sizeof output);
        EXPECT_TRUE(sent);
        if (test.flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS)
        {
            EXPECT_EQ(statusAfterSend, test.callerStatus);
        }
        EXPECT_EQ(result.status, test.callerStatus);
        if (NT_SUCCESS(test.callerStatus))
        {
            EXPECT_EQ(result.information, 4u);
            EXPECT_EQ(std::string(output, 4), "ping");
        }
        EXPECT_TRUE(WDF_IO_QUEUE_IDLE(WdfIoQueueGetState(g_queue, nullptr, nullptr)));
    }
}

TEST_F(WdfStackTest, IoTargetSendsBuildWhatTheTargetExpects)
{
    Build({});
    TakeLog();
    TakeLowerIo();
    WDFIOTARGET target = WdfDeviceGetIoTarget(g_device);
    EXPECT_EQ(WdfIoTargetWdmGetTargetDeviceObject(target), WdfDeviceWdmGetAttachedDevice(g_device));

    char input[] = "hello";
    char output[16] = {};
    WDF_MEMORY_DESCRIPTOR in;
    WDF_MEMORY_DESCRIPTOR out;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&in, input, 5);
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&out, output, sizeof output);
    ULONG_PTR bytes = 0;
    EXPECT_EQ(WdfIoTargetSendIoctlSynchronously(target, nullptr, kLowerEcho, &in, &out, nullptr, &bytes),
              STATUS_SUCCESS);
    EXPECT_EQ(bytes, 5u);
    EXPECT_EQ(std::string(output), "hello");
    EXPECT_EQ(WdfIoTargetSendIoctlSynchronously(target, nullptr, kLowerFail, nullptr, nullptr, nullptr, &bytes),
              STATUS_DEVICE_NOT_READY);

    char frame[] = "\x01\x02\x03\x04";
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&in, frame, 4);
    EXPECT_EQ(WdfIoTargetSendWriteSynchronously(target, nullptr, &in, nullptr, nullptr, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 4u);
    char answer[3] = {};
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&out, answer, sizeof answer);
    EXPECT_EQ(WdfIoTargetSendReadSynchronously(target, nullptr, &out, nullptr, nullptr, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(std::string(answer, 3), "RRR");

    const std::vector<LowerIo> io = TakeLowerIo();
    ASSERT_EQ(io.size(), 4u);
    EXPECT_EQ(io[0].data, "hello");
    EXPECT_FALSE(io[0].mdl); // METHOD_BUFFERED: a system buffer
    EXPECT_EQ(io[2].major, IRP_MJ_WRITE);
    EXPECT_TRUE(io[2].mdl); // the target asks for direct I/O
    EXPECT_EQ(io[2].data, std::string(frame, 4));
    EXPECT_EQ(io[3].major, IRP_MJ_READ);

    // A time-out cancels the request when it expires, in virtual time.
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_MS(50));
    const int64_t start = machine::Now();
    EXPECT_EQ(WdfIoTargetSendIoctlSynchronously(target, nullptr, kLowerHold, nullptr, nullptr, &options, &bytes),
              STATUS_IO_TIMEOUT);
    EXPECT_EQ(machine::Now() - start, Ms(50));
    EXPECT_EQ(TakeLog(), std::vector<std::string>{"lower:cancelled"});
}

TEST_F(WdfStackTest, StoppedQueueHoldsRequestsUntilStarted)
{
    Build({});
    Open();
    PETHREAD presentedOn = nullptr;
    g_onIoctl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
        presentedOn = PsGetCurrentThread();
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
    WdfIoQueueStop(g_queue, nullptr, nullptr);
    EXPECT_TRUE(WDF_IO_QUEUE_STOPPED(WdfIoQueueGetState(g_queue, nullptr, nullptr)));

    NTSTATUS callerStatus = STATUS_PENDING;
    machine::ThreadObject* caller =
        Spawn("caller", [&] { callerStatus = Ioctl(kLowerEcho, nullptr, 0, nullptr, 0).status; });
    WaitForQueue(1, 0);
    const WDF_IO_QUEUE_STATE held = WdfIoQueueGetState(g_queue, nullptr, nullptr);
    EXPECT_FALSE(WDF_IO_QUEUE_READY(held));
    EXPECT_FALSE(held & WdfIoQueueNoRequests);
    EXPECT_EQ(presentedOn, nullptr);

    WdfIoQueueStart(g_queue);
    Join(caller);
    EXPECT_EQ(callerStatus, STATUS_SUCCESS);
    // Presented by the thread that made the queue ready.
    EXPECT_EQ(presentedOn, PsGetCurrentThread());
    const WDF_IO_QUEUE_STATE ready = WdfIoQueueGetState(g_queue, nullptr, nullptr);
    EXPECT_TRUE(WDF_IO_QUEUE_READY(ready));
    EXPECT_TRUE(WDF_IO_QUEUE_IDLE(ready));
}

// A held cancelable request: its issuer can cancel it, and surprise removal purges it through EvtIoStop.
TEST_F(WdfStackTest, HeldCancelableRequestsEndByCancelOrPurge)
{
    Build({});
    Open();
    // The queue shows the request as the driver's before its callback has run: the test waits for the callback
    // to have made it cancelable, or a cancel would find it not cancelable yet.
    KEVENT marked;
    KeInitializeEvent(&marked, SynchronizationEvent, FALSE);
    g_onIoctl = [&marked](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
        const NTSTATUS status = WdfRequestMarkCancelableEx(request, [](WDFREQUEST cancelled) {
            Log("RequestCancel");
            WdfRequestComplete(cancelled, STATUS_CANCELLED);
        });
        if (!NT_SUCCESS(status))
            WdfRequestComplete(request, status);
        KeSetEvent(&marked, IO_NO_INCREMENT, FALSE);
    };
    g_onStop = [](WDFQUEUE, WDFREQUEST request, ULONG flags) {
        if (flags & WdfRequestStopActionSuspend)
            WdfRequestStopAcknowledge(request, FALSE);
        else if (flags & WdfRequestStopActionPurge)
            WdfRequestCancelSentRequest(request);
    };
    TakeLog();

    NTSTATUS first = STATUS_PENDING;
    machine::ThreadObject* caller = Spawn("first", [&] { first = Ioctl(kLowerEcho, nullptr, 0, nullptr, 0).status; });
    KeWaitForSingleObject(&marked, Executive, KernelMode, FALSE, nullptr);
    WaitForQueue(0, 1);
    EXPECT_EQ(machine::io::CancelFileIo(file_, machine::CurrentProcess(), nullptr, nullptr), 1);
    Join(caller);
    EXPECT_EQ(first, STATUS_CANCELLED);
    EXPECT_EQ(TakeLog(), std::vector<std::string>{"RequestCancel"});

    NTSTATUS second = STATUS_PENDING;
    caller = Spawn("second", [&] { second = Ioctl(kLowerEcho, nullptr, 0, nullptr, 0).status; });
    KeWaitForSingleObject(&marked, Executive, KernelMode, FALSE, nullptr);
    WaitForQueue(0, 1);
    EXPECT_TRUE(machine::pnp::SurpriseRemove(device_).ok());
    Join(caller);
    EXPECT_EQ(second, STATUS_CANCELLED);
    EXPECT_EQ(TakeLog(),
              (std::vector<std::string>{"SurpriseRemoval", "IoStop 0x10000002", "RequestCancel", "D0ExitPre(D3Final)",
                                        "D0Exit(D3Final) action 0", "ReleaseHardware", "lower:SURPRISE"}));
    // The queue no longer takes requests, and the interface is gone.
    EXPECT_EQ(Ioctl(kLowerEcho, nullptr, 0, nullptr, 0).status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(machine::io::Interfaces(&kInterfaceGuid, true).empty());
}

TEST_F(WdfStackTest, DeviceStateReachesThePnpManager)
{
    Build({});
    WDF_DEVICE_STATE state;
    WDF_DEVICE_STATE_INIT(&state);
    state.Removed = WdfTrue;
    WdfDeviceSetDeviceState(g_device, &state);
    WDF_DEVICE_STATE_INIT(&state);
    state.Failed = WdfTrue;
    WdfDeviceSetDeviceState(g_device, &state);

    WDF_DEVICE_STATE_INIT(&state);
    WdfDeviceGetDeviceState(g_device, &state);
    EXPECT_EQ(state.Removed, WdfTrue);
    EXPECT_EQ(state.Failed, WdfTrue);
    EXPECT_EQ(state.Disabled, WdfFalse);
    EXPECT_EQ(state.NotDisableable, WdfFalse);

    const machine::pnp::Report report = machine::pnp::SendPnp(device_, IRP_MN_QUERY_PNP_DEVICE_STATE);
    EXPECT_EQ(report.status, STATUS_SUCCESS);
    EXPECT_EQ(report.information, ULONG_PTR(0x8 | 0x4)); // PNP_DEVICE_REMOVED | PNP_DEVICE_FAILED

    WDFKEY key = nullptr;
    ASSERT_EQ(WdfDeviceOpenRegistryKey(g_device, PLUGPLAY_REGKEY_DEVICE, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key),
              STATUS_SUCCESS);
    EXPECT_NE(WdfRegistryWdmGetHandle(key), nullptr);
    WdfRegistryClose(key);
}

TEST_F(WdfStackTest, FileObjectsAreTheFrameworksAndFsContextsTheStacks)
{
    Build({.fileCallbacks = true});
    TakeLog();
    Open();
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"FileCreate", "lower:CREATE"}));
    ASSERT_NE(g_createdFile, nullptr);
    PFILE_OBJECT wdmFile = WdfFileObjectWdmGetFileObject(g_createdFile);
    // The lower driver's value, untouched by the framework.
    EXPECT_EQ(wdmFile->FsContext, IoGetCurrentProcess());
    FILE_CTX* context = GetFileCtx(g_createdFile);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->words[0], 0u);
    EXPECT_EQ(WdfFileObjectGetDevice(g_createdFile), g_device);

    WDFFILEOBJECT seenFile = nullptr;
    KPROCESSOR_MODE seenMode = MaximumMode;
    g_onIoctl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
        seenFile = WdfRequestGetFileObject(request);
        seenMode = WdfRequestGetRequestorMode(request);
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
    EXPECT_EQ(Ioctl(kLowerEcho, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(seenFile, g_createdFile);
    EXPECT_EQ(seenMode, UserMode);

    // A request of the kernel's own carries no file object: allowed, and reported as none.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    PIRP irp = IoBuildDeviceIoControlRequest(kLowerEcho, WdfDeviceWdmGetDeviceObject(g_device), nullptr, 0, nullptr, 0,
                                             FALSE, &done, &status);
    ASSERT_NE(irp, nullptr);
    if (IoCallDriver(WdfDeviceWdmGetDeviceObject(g_device), irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(status.Status, STATUS_SUCCESS);
    EXPECT_EQ(seenFile, nullptr);
    EXPECT_EQ(seenMode, KernelMode);

    // Cleanup and close stay in the filter (not forwarded); the close callback runs, then the file object goes.
    CloseFile();
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"FileClose", "cleanup:file"}));
}

TEST_F(WdfStackTest, CompletingARequestTwiceStopsTheHost)
{
    EXPECT_DEATH(
        {
            Build({});
            Open();
            g_onIoctl = [](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
                WdfRequestComplete(request, STATUS_SUCCESS);
                WdfRequestComplete(request, STATUS_SUCCESS);
            };
            Ioctl(kLowerEcho, nullptr, 0, nullptr, 0);
        },
        "WDF_VIOLATION.*already completed");
}

// A request whose cancel callback only tells the thread that holds it: that thread unmarks it, learns that the
// callback has it, and completes it once the callback has run.
TEST_F(WdfStackTest, ACancelCallbackCanHandTheRequestBackToItsHolder)
{
    Build({});
    Open();
    static KEVENT marked, called;
    KeInitializeEvent(&marked, NotificationEvent, FALSE);
    KeInitializeEvent(&called, NotificationEvent, FALSE);
    NTSTATUS unmarkedBefore = STATUS_PENDING, unmarkedAfter = STATUS_PENDING;
    g_onIoctl = [&](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
        unmarkedBefore = WdfRequestUnmarkCancelable(request);
        EXPECT_EQ(WdfRequestMarkCancelableEx(request, [](WDFREQUEST) { KeSetEvent(&called, IO_NO_INCREMENT, FALSE); }),
                  STATUS_SUCCESS);
        KeSetEvent(&marked, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&called, Executive, KernelMode, FALSE, nullptr);
        unmarkedAfter = WdfRequestUnmarkCancelable(request);
        WdfRequestComplete(request, STATUS_CANCELLED);
    };
    NTSTATUS status = STATUS_PENDING;
    machine::ThreadObject* caller = Spawn("caller", [&] { status = Ioctl(kLowerEcho, nullptr, 0, nullptr, 0).status; });
    KeWaitForSingleObject(&marked, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(machine::io::CancelFileIo(file_, machine::CurrentProcess(), nullptr, nullptr), 1);
    Join(caller);
    EXPECT_EQ(unmarkedBefore, STATUS_INVALID_PARAMETER); // never marked
    EXPECT_EQ(unmarkedAfter, STATUS_CANCELLED);
    EXPECT_EQ(status, STATUS_CANCELLED);
}

// Completing a request still marked cancelable would leave the framework free to call EvtRequestCancel with a
// request that is gone.
TEST_F(WdfStackTest, CompletingARequestStillMarkedCancelableStopsTheHost)
{
    EXPECT_DEATH(
        {
            Build({});
            Open();
            g_onIoctl = [](WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
                WdfRequestMarkCancelableEx(request, [](WDFREQUEST) {});
                WdfRequestComplete(request, STATUS_SUCCESS);
            };
            Ioctl(kLowerEcho, nullptr, 0, nullptr, 0);
        },
        "WDF_VIOLATION.*still marked cancelable");
}

// ---- Wait locks ----

using WdfWaitLockTest = HostTest;

TEST_F(WdfWaitLockTest, ExcludesOtherThreadsAndTimesOutInVirtualTime)
{
    WDFWAITLOCK lock = nullptr;
    ASSERT_EQ(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS);
    KEVENT held;
    KeInitializeEvent(&held, NotificationEvent, FALSE);
    machine::ThreadObject* holder = machine::StartThread(machine::SystemProcess(), "holder", [&] {
        EXPECT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_SUCCESS);
        KeSetEvent(&held, IO_NO_INCREMENT, FALSE);
        LARGE_INTEGER interval;
        interval.QuadPart = -Ms(50);
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        WdfWaitLockRelease(lock);
    });
    KeWaitForSingleObject(&held, Executive, KernelMode, FALSE, nullptr);
    const int64_t start = machine::Now();

    LONGLONG timeout = WDF_REL_TIMEOUT_IN_MS(10);
    EXPECT_EQ(WdfWaitLockAcquire(lock, &timeout), STATUS_TIMEOUT);
    EXPECT_EQ(machine::Now() - start, Ms(10));
    timeout = 0;
    EXPECT_EQ(WdfWaitLockAcquire(lock, &timeout), STATUS_TIMEOUT);
    EXPECT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(machine::Now() - start, Ms(50));
    WdfWaitLockRelease(lock);
    machine::JoinThread(holder);
    machine::ReleaseThread(holder);

    timeout = 0;
    EXPECT_EQ(WdfWaitLockAcquire(lock, &timeout), STATUS_SUCCESS);
    WdfWaitLockRelease(lock);
    WdfObjectDelete(lock);
}

TEST_F(WdfWaitLockTest, ReleaseByAThreadThatDoesNotHoldItStopsTheHost)
{
    WDFWAITLOCK lock = nullptr;
    ASSERT_EQ(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS);
    EXPECT_DEATH(WdfWaitLockRelease(lock), "WDF_VIOLATION.*does not hold");
    EXPECT_DEATH(
        {
            WdfWaitLockAcquire(lock, nullptr);
            WdfWaitLockAcquire(lock, nullptr);
        },
        "WDF_VIOLATION.*already holds");
    WdfObjectDelete(lock);
}

} // namespace
