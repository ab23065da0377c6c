#pragma once

namespace tessalune::shell {

class Application;
class Window;

// Development builds only, and only when TESSALUNE_BENCH_HOOK=1: a script message handler
// named "tessalune-bench" in the window's page world, which the channel benchmark uses as
// its baseline and its event source. {op: "echo", data} answers data at once, with no gate in
// between; {op: "emit", name, count} emits count events {i} to the page, then answers count.
// It carries nothing of the user's and reaches no command.
void install_bench_hook(Application& app, Window& window);

} // namespace tessalune::shell
