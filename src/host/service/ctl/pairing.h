#pragma once

#include <cstdint>
#include <string>

// The pairing key of USER pairing mode and the code the user enters for it.
namespace host::service {

struct UserPairingKey {
    std::string key;   // what the glasses receive: the code, then the fixed suffix
    std::string code;  // what the client shows: the wand buttons to press, in order
};

// A fresh key from a generator seeded by the system time in 100-ns ticks.
UserPairingKey makeUserPairingKey();
// The same from a given seed time, so that the key's form can be checked.
UserPairingKey makeUserPairingKey(std::int64_t systemTicks);

}  // namespace host::service
