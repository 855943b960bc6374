// Certificates for a test server speaking HTTPS: a certificate authority of its own and a server certificate it
// signed, made fresh for each server (nothing secret is kept in the source tree).
#pragma once

#include <string>
#include <vector>

namespace sim
{

struct TlsIdentity
{
    std::string authorityPem;   // what a client must trust
    std::string certificatePem; // the server's certificate
    std::string keyPem;         // and its private key
};

// A server certificate for the given names ("localhost" as a DNS name, "127.0.0.1" as an IP address), valid from
// an hour ago for `validDays` days (a negative number: it expired that many days ago).
TlsIdentity MakeTlsIdentity(const std::vector<std::string>& names, int validDays = 1);

} // namespace sim
