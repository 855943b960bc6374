// Interlocked operations with Windows results: Increment, Decrement and Add return the new value; Exchange,
// CompareExchange, ExchangeAdd, Or and And return the value before the operation. Every operation is a full barrier
// (sequentially consistent), as the Windows forms are on every processor, so code that relies on that ordering to
// publish data runs the same here and stays clean under ThreadSanitizer.
#pragma once

#include "ntdef.h"

#define HOST_INTERLOCKED_ORDER __ATOMIC_SEQ_CST

inline LONG InterlockedIncrement(LONG volatile* Addend)
{
    return __atomic_add_fetch(Addend, 1, HOST_INTERLOCKED_ORDER);
}

inline LONG InterlockedDecrement(LONG volatile* Addend)
{
    return __atomic_sub_fetch(Addend, 1, HOST_INTERLOCKED_ORDER);
}

inline LONG InterlockedAdd(LONG volatile* Addend, LONG Value)
{
    return __atomic_add_fetch(Addend, Value, HOST_INTERLOCKED_ORDER);
}

inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value)
{
    return __atomic_fetch_add(Addend, Value, HOST_INTERLOCKED_ORDER);
}

inline LONG InterlockedExchange(LONG volatile* Target, LONG Value)
{
    return __atomic_exchange_n(Target, Value, HOST_INTERLOCKED_ORDER);
}

inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG ExChange, LONG Comperand)
{
    __atomic_compare_exchange_n(Destination, &Comperand, ExChange, false, HOST_INTERLOCKED_ORDER,
                                HOST_INTERLOCKED_ORDER);
    return Comperand; // the observed value, whether or not the exchange happened
}

inline LONG InterlockedOr(LONG volatile* Destination, LONG Value)
{
    return __atomic_fetch_or(Destination, Value, HOST_INTERLOCKED_ORDER);
}

inline LONG InterlockedAnd(LONG volatile* Destination, LONG Value)
{
    return __atomic_fetch_and(Destination, Value, HOST_INTERLOCKED_ORDER);
}

inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value)
{
    return __atomic_exchange_n(Target, Value, HOST_INTERLOCKED_ORDER);
}

inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID ExChange, PVOID Comperand)
{
    __atomic_compare_exchange_n(Destination, &Comperand, ExChange, false, HOST_INTERLOCKED_ORDER,
                                HOST_INTERLOCKED_ORDER);
    return Comperand;
}

inline LONG64 InterlockedIncrement64(LONG64 volatile* Addend)
{
    return __atomic_add_fetch(Addend, 1, HOST_INTERLOCKED_ORDER);
}

inline LONG64 InterlockedDecrement64(LONG64 volatile* Addend)
{
    return __atomic_sub_fetch(Addend, 1, HOST_INTERLOCKED_ORDER);
}

inline LONG64 InterlockedAdd64(LONG64 volatile* Addend, LONG64 Value)
{
    return __atomic_add_fetch(Addend, Value, HOST_INTERLOCKED_ORDER);
}

inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* Addend, LONG64 Value)
{
    return __atomic_fetch_add(Addend, Value, HOST_INTERLOCKED_ORDER);
}

inline LONG64 InterlockedExchange64(LONG64 volatile* Target, LONG64 Value)
{
    return __atomic_exchange_n(Target, Value, HOST_INTERLOCKED_ORDER);
}

inline LONG64 InterlockedCompareExchange64(LONG64 volatile* Destination, LONG64 ExChange, LONG64 Comperand)
{
    __atomic_compare_exchange_n(Destination, &Comperand, ExChange, false, HOST_INTERLOCKED_ORDER,
                                HOST_INTERLOCKED_ORDER);
    return Comperand;
}

inline LONG64 InterlockedOr64(LONG64 volatile* Destination, LONG64 Value)
{
    return __atomic_fetch_or(Destination, Value, HOST_INTERLOCKED_ORDER);
}

inline LONG64 InterlockedAnd64(LONG64 volatile* Destination, LONG64 Value)
{
    return __atomic_fetch_and(Destination, Value, HOST_INTERLOCKED_ORDER);
}

#undef HOST_INTERLOCKED_ORDER

// Plain reads and writes of a value other threads read or write at the same time, without ordering (the
// ReadXxxNoFence / WriteXxxNoFence family): each access is whole, never torn or cached in a register.
inline UCHAR ReadUCharNoFence(UCHAR const volatile* Source)
{
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}

inline VOID WriteUCharNoFence(UCHAR volatile* Destination, UCHAR Value)
{
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}

inline ULONG ReadULongNoFence(ULONG const volatile* Source)
{
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}

inline VOID WriteULongNoFence(ULONG volatile* Destination, ULONG Value)
{
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}

inline LONG ReadNoFence(LONG const volatile* Source)
{
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}

inline VOID WriteNoFence(LONG volatile* Destination, LONG Value)
{
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}

inline ULONG64 ReadULong64NoFence(ULONG64 const volatile* Source)
{
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}

inline VOID WriteULong64NoFence(ULONG64 volatile* Destination, ULONG64 Value)
{
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
