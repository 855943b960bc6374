// What the proximity tests share: bytes from hex, a device context of the proximity side alone with client records
// and entries made from proximity file names, and the NDEF vectors produced once with an NDEF library.
#pragma once

#include "host_test.h"

#include "core/device_context.h"
#include "core/file_names.h"
#include "proximity/ndef.h"

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes Hex(std::string_view text)
{
    Bytes bytes;
    int high = -1;
    for (const char c : text)
    {
        if (c == ' ')
            continue;
        const int digit = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0)
            high = digit;
        else
        {
            bytes.push_back(uint8_t(high << 4 | digit));
            high = -1;
        }
    }
    return bytes;
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline Bytes Ascii(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

inline Bytes Wide(std::u16string_view text)
{
    Bytes bytes;
    for (const char16_t c : text)
    {
        bytes.push_back(uint8_t(c));
        bytes.push_back(uint8_t(c >> 8));
    }
    return bytes;
}

// A record with the short form when its payload allows it, as an NDEF writer lays it out.
inline Bytes Record(uint8_t flags, uint8_t tnf, std::string_view type, const Bytes& payload)
{
    Bytes record = {uint8_t(flags | tnf | (payload.size() < 256 ? 0x10 : 0)), uint8_t(type.size())};
    if (payload.size() < 256)
        record.push_back(uint8_t(payload.size()));
    else
        for (int shift = 24; shift >= 0; shift -= 8)
            record.push_back(uint8_t(payload.size() >> shift));
    record.insert(record.end(), type.begin(), type.end());
    record.insert(record.end(), payload.begin(), payload.end());
    return record;
}

constexpr uint8_t kMbMe = 0xC0;

// One media record of "a/b" in the long form, total bytes in all, its payload a pattern.
inline Bytes MimeOfSize(size_t total)
{
    const size_t payload = total - 9;
    Bytes message = {0xC2, 0x03};
    for (int shift = 24; shift >= 0; shift -= 8)
        message.push_back(uint8_t(payload >> shift));
    message.insert(message.end(), {'a', '/', 'b'});
    for (size_t i = 0; i < payload; ++i)
        message.push_back(uint8_t(i * 7 + (i >> 8)));
    return message;
}

// The proximity state of one device without a driver stack: client records in slots 8 and up, entries made from
// their file names.
class ProximityDevice
{
  public:
    ProximityDevice()
    {
        device_ = std::make_unique<DEVICE_CONTEXT>();
        std::memset(static_cast<void*>(device_.get()), 0, sizeof *device_);
        device_->osVersionCode = 4;
        device_->proximity.proximityMode = 1;
        ExInitializeFastMutex(&device_->deviceMutex);
        static const char16_t kApdu[] = u"Microsoft/NFC";
        std::memcpy(device_->proximity.nfpApduType, kApdu, sizeof kApdu);
        device_->proximity.nfpApduTypeBytes = sizeof kApdu;
    }
    ~ProximityDevice()
    {
        for (auto& client : clients_)
            while (!IsListEmpty(&client->entries))
            {
                PNFP_ENTRY entry = CONTAINING_RECORD(RemoveHeadList(&client->entries), NFP_ENTRY, links);
                NFP_FreeEntryMessages(device_.get(), entry, FALSE);
            }
    }

    PDEVICE_CONTEXT get() const
    {
        return device_.get();
    }
    PDEVICE_CONTEXT operator->() const
    {
        return device_.get();
    }

    // The client record of a process (a number stands for it), in the next free slot from 8.
    PCLIENT_RECORD Client(uintptr_t process)
    {
        for (auto& client : clients_)
            if (client->owner == reinterpret_cast<PVOID>(process))
                return client.get();
        clients_.push_back(std::make_unique<CLIENT_RECORD>());
        PCLIENT_RECORD client = clients_.back().get();
        InitializeListHead(&client->entries);
        client->owner = reinterpret_cast<PVOID>(process);
        device_->clientTable.clients[DRV_SHARED_FIRST_SLOT + clients_.size() - 1] = client;
        return client;
    }

    // An entry as a proximity open builds it ("Subs\WindowsMime", "Pubs\NDEF", ...), appended to the process's
    // client; null (with a test failure) when the name does not parse.
    PNFP_ENTRY Entry(const std::u16string& name, uintptr_t process = 1)
    {
        UNICODE_STRING file;
        file.Buffer = const_cast<PWCHAR>(reinterpret_cast<const WCHAR*>(name.c_str()));
        file.Length = USHORT(name.size() * 2);
        file.MaximumLength = file.Length;
        UNICODE_STRING apdu;
        apdu.Buffer = device_->proximity.nfpApduType;
        apdu.Length = USHORT(device_->proximity.nfpApduTypeBytes - 2);
        apdu.MaximumLength = apdu.Length;
        NFP_NAME_INFO info;
        const NTSTATUS status = DRV_ParseProximityName(&file, &apdu, &info);
        EXPECT_EQ(status, STATUS_SUCCESS) << "name parse";
        if (status != STATUS_SUCCESS)
            return nullptr;
        entries_.push_back(std::make_unique<NFP_ENTRY>());
        PNFP_ENTRY entry = entries_.back().get();
        std::memset(static_cast<void*>(entry), 0, sizeof *entry);
        InitializeListHead(&entry->messages);
        std::memcpy(entry->name, info.name, info.nameLength * 2);
        entry->nameLength = info.nameLength;
        entry->typeText = entry->name + info.typeOffset;
        entry->typeLength = info.typeLength;
        entry->subtype = info.subtypeLength != 0 ? entry->name + info.subtypeOffset : nullptr;
        entry->subtypeLength = info.subtypeLength;
        entry->isPublication = info.isPublication;
        entry->writeTag = info.writeTag;
        entry->toPeer = info.toPeer;
        entry->readsTag = info.readsTag;
        entry->messageType = info.messageType;
        entry->ndefKind = info.ndefKind;
        entry->enabled = 1;
        entry->id = InterlockedIncrement(&device_->proximity.nfpEntryCounter);
        PCLIENT_RECORD client = Client(process);
        entry->client = client;
        entry->owner = client->owner;
        InsertTailList(&client->entries, &entry->links);
        return entry;
    }

    // The queued messages of an entry, oldest first.
    static std::vector<Bytes> Queue(PNFP_ENTRY entry)
    {
        std::vector<Bytes> messages;
        for (PLIST_ENTRY link = entry->messages.Flink; link != &entry->messages; link = link->Flink)
        {
            const NFP_MESSAGE* message = CONTAINING_RECORD(link, NFP_MESSAGE, links);
            messages.emplace_back(message->data, message->data + message->length);
        }
        return messages;
    }

    // The message as a tag reader leaves it in the received store, then the dispatch.
    NTSTATUS Receive(const Bytes& message)
    {
        PNDEF_RECEIVED_STORE store = &device_->proximity.received;
        std::memset(static_cast<void*>(store), 0, sizeof *store);
        std::memcpy(store->message, message.data(), message.size());
        store->messageLength = ULONG(message.size());
        return NFP_DispatchReceived(device_.get(), TRUE);
    }

  private:
    std::unique_ptr<DEVICE_CONTEXT> device_;
    std::vector<std::unique_ptr<CLIENT_RECORD>> clients_;
    std::vector<std::unique_ptr<NFP_ENTRY>> entries_;
};

// The vectors of data/ndef_vectors.json: for each section, its objects as maps of their string fields. The file
// is flat (sections of objects of strings), so a small reader does.
inline std::map<std::string, std::vector<std::map<std::string, std::string>>> NdefVectors()
{
    std::ifstream file(NDEF_VECTORS_PATH);
    std::stringstream text;
    text << file.rdbuf();
    const std::string json = text.str();
    std::map<std::string, std::vector<std::map<std::string, std::string>>> sections;
    auto readString = [&](size_t& at) {
        const size_t start = json.find('"', at) + 1;
        const size_t end = json.find('"', start);
        at = end + 1;
        return json.substr(start, end - start);
    };
    size_t at = json.find('{') + 1;
    while (true)
    {
        const size_t key = json.find('"', at);
        if (key == std::string::npos)
            break;
        at = key;
        const std::string name = readString(at);
        const size_t colon = json.find(':', at);
        const size_t value = json.find_first_not_of(" \n", colon + 1);
        if (json[value] == '"')
        {
            at = value;
            readString(at);
            continue;
        }
        // A section: an array of objects.
        at = value + 1;
        auto& rows = sections[name];
        while (true)
        {
            const size_t next = json.find_first_of("{]", at);
            if (json[next] == ']')
            {
                at = next + 1;
                break;
            }
            std::map<std::string, std::string> row;
            at = next + 1;
            while (true)
            {
                const size_t field = json.find_first_of("\"}", at);
                if (json[field] == '}')
                {
                    at = field + 1;
                    break;
                }
                at = field;
                const std::string fieldName = readString(at);
                at = json.find(':', at) + 1;
                row[fieldName] = readString(at);
            }
            rows.push_back(row);
        }
    }
    return sections;
}
