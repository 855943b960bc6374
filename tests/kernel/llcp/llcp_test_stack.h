// An LLCP stack of its own objects on a scripted binding: every exchange records the PDU the link sent and answers
// with the next scripted PDU (a missing answer fails the exchange with the scripted result). No device, no lock.
#pragma once

#include "proximity/llcp.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

using Pdu = std::vector<uint8_t>;

struct ScriptedStack
{
    LLCP_DEP_BINDING binding = {};
    LLCP_LINK link = {};
    LLCP_LLC llc = {};
    std::deque<std::optional<Pdu>> answers;
    std::vector<Pdu> sent;
    std::vector<ULONG> limits;
    LONG failure = LLCP_ERR_TIMEOUT;

    ScriptedStack()
    {
        binding.exchange = &Exchange;
        current = this;
        LLCP_InitMac(&link, &binding, &llc.incoming, &llc.outgoing);
        LLCP_InitLlc(&llc, &link);
    }
    ~ScriptedStack() { current = nullptr; }

    // The link up as initiator with both sides at these parameters and versions.
    void Up(UCHAR agreed = 0x11, USHORT localMiu = 250, USHORT remoteMiu = 250, USHORT remoteLto = 500)
    {
        LLCP_SetLinkParameters(&link, 0x11, localMiu, 0x13, 1000, 3, LLCP_SIDE_LOCAL);
        LLCP_SetLinkParameters(&link, agreed, remoteMiu, 0x13, remoteLto, 3, LLCP_SIDE_REMOTE);
        LLCP_SetAgreedVersion(&link, agreed);
        LLCP_SetLinkRole(&link, LLCP_ROLE_INITIATOR);
    }

    void Answer(Pdu pdu) { answers.push_back(std::move(pdu)); }
    void Silence() { answers.push_back(std::nullopt); }
    Pdu LastSent() const { return sent.empty() ? Pdu{} : sent.back(); }

    static inline ScriptedStack* current = nullptr;

    static LONG Exchange(PLLCP_DEP_BINDING, const UCHAR* pdu, ULONG length, ULONG capacity, PUCHAR receive,
                         PULONG received, ULONG, ULONG limit)
    {
        ScriptedStack& s = *current;
        if (pdu != nullptr)
            s.sent.emplace_back(pdu, pdu + length);
        s.limits.push_back(limit);
        *received = 0;
        // An exhausted script answers SYMM, as an idle peer does.
        std::optional<Pdu> answer = Pdu{0x00, 0x00};
        if (!s.answers.empty())
        {
            answer = s.answers.front();
            s.answers.pop_front();
        }
        if (!answer)
            return s.failure;
        if (answer->size() > capacity)
            return LLCP_ERR_LINK_DOWN;
        std::copy(answer->begin(), answer->end(), receive);
        *received = ULONG(answer->size());
        return LLCP_OK;
    }
};

// PDU helpers: the header of a PDU and its information.
inline Pdu Header(uint8_t dsap, uint8_t ptype, uint8_t ssap)
{
    return {uint8_t((dsap << 2) | (ptype >> 2)), uint8_t(((ptype & 3) << 6) | (ssap & 0x3F))};
}
inline Pdu Make(uint8_t dsap, uint8_t ptype, uint8_t ssap, const Pdu& information = {})
{
    Pdu pdu = Header(dsap, ptype, ssap);
    pdu.insert(pdu.end(), information.begin(), information.end());
    return pdu;
}
inline Pdu MakeI(uint8_t dsap, uint8_t ssap, uint8_t ns, uint8_t nr, const Pdu& data = {})
{
    Pdu pdu = Header(dsap, LLCP_PTYPE_I, ssap);
    pdu.push_back(uint8_t((ns << 4) | (nr & 0x0F)));
    pdu.insert(pdu.end(), data.begin(), data.end());
    return pdu;
}
inline Pdu MakeRr(uint8_t dsap, uint8_t ssap, uint8_t nr, bool rnr = false)
{
    Pdu pdu = Header(dsap, rnr ? LLCP_PTYPE_RNR : LLCP_PTYPE_RR, ssap);
    pdu.push_back(nr & 0x0F);
    return pdu;
}
inline Pdu Aggregate(const std::vector<Pdu>& inner)
{
    Pdu pdu = Header(0, LLCP_PTYPE_AGF, 0);
    for (const Pdu& p : inner)
    {
        pdu.push_back(uint8_t(p.size() >> 8));
        pdu.push_back(uint8_t(p.size()));
        pdu.insert(pdu.end(), p.begin(), p.end());
    }
    return pdu;
}
inline LLCP_NAME_RECORD Name(const char* text)
{
    LLCP_NAME_RECORD name = {};
    while (text[name.length] != 0)
    {
        name.name[name.length] = UCHAR(text[name.length]);
        ++name.length;
    }
    return name;
}
