#include "lock/sodium.hpp"

#include <sodium.h>

namespace tessalune::lock {

bool sodium_ready() {
    // sodium_init is safe to call from several threads and more than once.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

} // namespace tessalune::lock
