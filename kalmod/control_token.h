// The bearer token that control and history reads need: DIR/control.token, made by kalmod, read
// by kalmo for the user who runs both.
#ifndef KALMOD_CONTROL_TOKEN_H
#define KALMOD_CONTROL_TOKEN_H

#include <string>

namespace Kalmod {

// DIR/control.token: read, or made when absent (32 bytes from /dev/urandom as hex, mode 0600).
// "" and the reason in error when it can be neither.
std::string controlToken(const std::string& dir, std::string& error);

}  // namespace Kalmod

#endif
