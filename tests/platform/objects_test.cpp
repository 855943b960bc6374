// Host objects: reference counts, the namespace and per-process handle tables.
#include "host_test.h"

#include <thread>

#include "wdm.h"

#include "machine/objects.h"

namespace
{

using ObjectsTest = HostTest;

machine::WaitableObjectBody* NewNamedEvent(const std::u16string& name, void** existing)
{
    auto* event = machine::NewObject<machine::WaitableObjectBody>(&machine::kEventType);
    machine::InitEvent(&event->wait, true, false);
    event->wait.header = machine::HeaderOfBody(event);
    *existing = machine::InsertNamedObject(event, name);
    return event;
}

TEST_F(ObjectsTest, NamesAreCaseInsensitiveUniqueAndGoWithTheLastReference)
{
    void* existing = nullptr;
    machine::WaitableObjectBody* event = NewNamedEvent(u"\\BaseNamedObjects\\Global\\Ready", &existing);
    ASSERT_EQ(existing, nullptr);

    void* found = machine::LookupNamedObject(u"\\basenamedobjects\\global\\READY");
    EXPECT_EQ(found, event);
    EXPECT_EQ(machine::ObjectReferenceCount(event), 2);

    machine::WaitableObjectBody* second = NewNamedEvent(u"\\BaseNamedObjects\\Global\\ready", &existing);
    EXPECT_EQ(existing, event) << "a taken name hands back the object that holds it";
    machine::DereferenceObject(second);
    machine::DereferenceObject(existing);

    machine::DereferenceObject(found);
    EXPECT_EQ(machine::NamedObjectCount(), 1u);
    machine::DereferenceObject(event);
    EXPECT_EQ(machine::NamedObjectCount(), 0u);
    EXPECT_EQ(machine::LookupNamedObject(u"\\BaseNamedObjects\\Global\\Ready"), nullptr);
}

TEST_F(ObjectsTest, ANameWhoseLastReferenceIsGoingIsFreeAndItsObjectStaysDead)
{
    // Two openers of one name, each dropping its object at once: the opener that finds the name while the other's
    // release is under way must get an object of its own, never the one being freed.
    const std::u16string name = u"\\BaseNamedObjects\\Churn";
    auto churn = [&name] {
        for (int round = 0; round < 5000; ++round)
        {
            void* existing = nullptr;
            machine::WaitableObjectBody* event = NewNamedEvent(name, &existing);
            if (existing != nullptr)
            {
                machine::DereferenceObject(event);
                EXPECT_GE(machine::ObjectReferenceCount(existing), 1);
                machine::DereferenceObject(existing);
            }
            else
                machine::DereferenceObject(event);
        }
    };
    std::thread other(churn);
    churn();
    other.join();
    EXPECT_EQ(machine::NamedObjectCount(), 0u);
}

TEST_F(ObjectsTest, HandlesBelongToTheirProcessAndHoldReferences)
{
    machine::Process* app = machine::CreateProcess("app");
    machine::Process* other = machine::CreateProcess("other");
    auto* event = machine::NewObject<machine::WaitableObjectBody>(&machine::kEventType);
    machine::InitEvent(&event->wait, false, false);
    event->wait.header = machine::HeaderOfBody(event);

    void* handle = machine::InsertHandle(app, event, SYNCHRONIZE, false);
    void* kernel = machine::InsertHandle(app, event, SYNCHRONIZE, true);
    EXPECT_EQ(machine::ObjectReferenceCount(event), 3);
    EXPECT_TRUE(machine::IsKernelHandle(kernel));
    EXPECT_FALSE(machine::IsKernelHandle(handle));

    EXPECT_EQ(machine::ReferenceHandle(other, handle, nullptr, nullptr), nullptr)
        << "a process handle means nothing in another process";
    const machine::ObjectType* type = nullptr;
    void* viaKernel = machine::ReferenceHandle(other, kernel, nullptr, &type);
    EXPECT_EQ(viaKernel, event) << "kernel handles resolve in any process";
    EXPECT_EQ(type, &machine::kEventType);
    machine::DereferenceObject(viaKernel);

    machine::TerminateProcess(app);
    EXPECT_EQ(machine::HandleCount(app), 0u);
    EXPECT_EQ(machine::ObjectReferenceCount(event), 2) << "ending a process closes its handles, not kernel ones";
    EXPECT_TRUE(machine::CloseHandleValue(other, kernel));
    EXPECT_FALSE(machine::CloseHandleValue(other, kernel));
    machine::DereferenceObject(event);
}

// A name lives as long as a handle: the last handle to close takes it away, whatever pointer references remain, so
// a driver that keeps only a pointer no longer holds the name, and the name is free for a new object.
TEST_F(ObjectsTest, TheLastHandleToCloseTakesTheNameAwayWhilePointersRemain)
{
    const std::u16string name = u"\\BaseNamedObjects\\Global\\Held";
    machine::Process* app = machine::CreateProcess("app");
    void* existing = nullptr;
    machine::WaitableObjectBody* event = NewNamedEvent(name, &existing);
    ASSERT_EQ(existing, nullptr);
    void* kernel = machine::InsertHandle(app, event, SYNCHRONIZE, true);
    void* local = machine::InsertHandle(app, event, SYNCHRONIZE, false);

    machine::TerminateProcess(app);
    void* found = machine::LookupNamedObject(name);
    EXPECT_EQ(found, event) << "the kernel handle still holds the name";
    machine::DereferenceObject(found);

    EXPECT_TRUE(machine::CloseHandleValue(app, kernel));
    EXPECT_EQ(machine::LookupNamedObject(name), nullptr) << "no handle is left";
    EXPECT_EQ(machine::ObjectReferenceCount(event), 1) << "the pointer reference keeps the object";
    machine::SetEvent(&event->wait);

    machine::WaitableObjectBody* fresh = NewNamedEvent(name, &existing);
    EXPECT_EQ(existing, nullptr) << "the name is free for another object";
    machine::DereferenceObject(event);
    EXPECT_EQ(machine::NamedObjectCount(), 1u) << "the old object's end leaves the new one its name";
    machine::DereferenceObject(fresh);
    EXPECT_EQ(machine::NamedObjectCount(), 0u);
    static_cast<void>(local);
}

TEST_F(ObjectsTest, ThreadsRunInTheirProcessAndTheProcessObjectSignalsAtTermination)
{
    machine::Process* app = machine::CreateProcess("app");
    HANDLE seenProcess = nullptr;
    machine::ThreadObject* thread = machine::StartThread(app, "worker", [&] { seenProcess = PsGetCurrentProcessId(); });
    machine::JoinThread(thread);
    machine::ReleaseThread(thread);
    EXPECT_EQ(seenProcess, reinterpret_cast<HANDLE>(uintptr_t(machine::ProcessId(app))));
    EXPECT_NE(PsGetCurrentProcessId(), seenProcess) << "the test thread belongs to its own process";

    machine::TerminateProcess(app);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(app, Executive, KernelMode, FALSE, &zero), STATUS_WAIT_0);
}

using ObjectsDeathTest = HostTest;

TEST_F(ObjectsDeathTest, DereferencingSomethingThatIsNoObjectStopsTheMachine)
{
    alignas(16) static char notAnObject[512] = {};
    EXPECT_DEATH(ObDereferenceObject(notAnObject + 256), "HOST STOP: INVALID_OBJECT");
}

} // namespace
