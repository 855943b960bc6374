// Host-side control of the machine's trusted roots for code signatures (the root store trust verification chains
// to), for tests and the command-line host; applications never call it.
#pragma once

#include <string>

// A root certificate (PEM) that signatures may chain to, for as long as the machine runs. False when it does not
// parse.
bool TrustHostAddRoot(const std::string& pem);
