// Host-side control of the internet functions, for tests and the command-line host; applications never call them.
#pragma once

#include <cstddef>
#include <string>

// Adds a root certificate (PEM) that the machine trusts beside the system's own, for as long as the machine runs.
void InternetHostTrustRootCertificate(const std::string& pem);
// Internet handles open now, for leak checks.
size_t InternetHostOpenHandleCount();
