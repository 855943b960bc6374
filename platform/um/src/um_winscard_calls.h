// What the application calls of winscard.h share (um_winscard.cpp and um_winscard_cards.cpp): contexts, values
// copied out as the calls give them (SCARD_AUTOALLOCATE among them), and names in the caller's characters.
#pragma once

#include "um_winscard_service.h"

#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace um::scard
{

// Whether the context exists and is the calling process's; contexts of ended processes go first; g_lock held.
bool ValidContextLocked(Service& service, SCARDCONTEXT context);
bool CheckContext(SCARDCONTEXT context);
// A context the call may name or leave null (the card database's calls): null, or a valid context.
bool CheckContextOrNull(SCARDCONTEXT context);

// Memory for SCARD_AUTOALLOCATE, owned by the context until SCardFreeMemory or its release (a null context's by
// the calling process, until SCardFreeMemory with a null context or the process's end); null when the context is
// gone.
void* AllocateForContext(SCARDCONTEXT context, size_t bytes);

// Copies out a length-counted value the way the calls do: no buffer asks for the length; a length of
// SCARD_AUTOALLOCATE has the value copied into memory of the context's, whose address goes where buffer points.
template <typename T> LONG CopyOut(SCARDCONTEXT context, const T* value, DWORD count, T* buffer, LPDWORD capacity)
{
    if (*capacity == SCARD_AUTOALLOCATE)
    {
        if (buffer == nullptr)
            return SCARD_E_INVALID_PARAMETER;
        void* memory = AllocateForContext(context, size_t(count) * sizeof(T));
        if (memory == nullptr)
            return SCARD_E_INVALID_HANDLE;
        if (count != 0)
            std::memcpy(memory, value, count * sizeof(T));
        *reinterpret_cast<T**>(buffer) = static_cast<T*>(memory);
        *capacity = count;
        return SCARD_S_SUCCESS;
    }
    if (buffer == nullptr)
    {
        *capacity = count;
        return SCARD_S_SUCCESS;
    }
    if (*capacity < count)
    {
        *capacity = count;
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    if (count != 0)
        std::memcpy(buffer, value, count * sizeof(T));
    *capacity = count;
    return SCARD_S_SUCCESS;
}

// Reader, group and card names are ASCII: the ANSI calls carry them as they are, and anything else does not name
// one.
std::string Narrow(std::u16string_view wide);
std::u16string Widen(std::string_view narrow);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);

template <typename C> std::basic_string<C> Encode(const std::u16string& text)
{
    if constexpr (sizeof(C) == 1)
        return Narrow(text);
    else
        return text;
}

template <typename C> std::u16string Decode(const C* text)
{
    if (text == nullptr)
        return {};
    if constexpr (sizeof(C) == 1)
        return Widen(text);
    else
        return text;
}

// The names of a multi-string (each terminated, the list ended by an empty name).
template <typename C> std::vector<std::u16string> SplitMulti(const C* list)
{
    std::vector<std::u16string> names;
    for (const C* at = list; at != nullptr && *at != 0;)
    {
        const std::basic_string_view<C> name(at);
        if constexpr (sizeof(C) == 1)
            names.push_back(Widen(name));
        else
            names.emplace_back(name);
        at += name.size() + 1;
    }
    return names;
}

// A multi-string of names, copied out in the caller's characters.
template <typename C>
LONG CopyOutNames(SCARDCONTEXT context, const std::vector<std::u16string>& names, C* buffer, LPDWORD length)
{
    std::basic_string<C> list;
    for (const std::u16string& name : names)
    {
        list += Encode<C>(name);
        list += C(0);
    }
    list += C(0);
    return CopyOut(context, list.data(), DWORD(list.size()), buffer, length);
}

// One name in the caller's characters, with its terminator.
template <typename C> LONG CopyOutText(SCARDCONTEXT context, const std::u16string& text, C* buffer, LPDWORD length)
{
    const std::basic_string<C> encoded = Encode<C>(text);
    return CopyOut(context, encoded.c_str(), DWORD(encoded.size() + 1), buffer, length);
}

// The ATR masks of the named card types, or nullopt when one is not in the database (um_winscard_cards.cpp).
std::optional<std::vector<SCARD_ATRMASK>> CardTypeMasks(const std::vector<std::u16string>& names);
bool MatchesAtrMask(std::span<const uint8_t> atr, const SCARD_ATRMASK& mask);

} // namespace um::scard
