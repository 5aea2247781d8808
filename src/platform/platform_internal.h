// Shared by the backends only; not part of the platform contract.
#pragma once

namespace kavro::platform {

// True once after another process called SignalLockHolder for a lock this
// process holds. Backends call it from their event pump.
bool TakeActivateRequest();

}  // namespace kavro::platform
