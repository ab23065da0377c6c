#include "shell/bench_hook.hpp"

namespace tessalune::shell {

// Builds without the benchmark option have no hook at all.
void install_bench_hook(Application&, Window&) {}

} // namespace tessalune::shell
