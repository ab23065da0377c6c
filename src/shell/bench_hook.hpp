#pragma once

namespace tessalune::shell {

class Application;
class Window;

// Builds made with the TESSALUNE_BENCH_HOOK option only (off by default; bench_hook_off.cpp
// otherwise), and only when TESSALUNE_BENCH_HOOK=1 is set: a script message handler named
// "tessalune-bench" in the bridge's private world, which the channel benchmark uses as its
// baseline and its event source. {op: "echo", data} answers data at once, with no gate in
// between; {op: "emit", name, count} emits count events {i} to the page, then answers count.
// The page's own world and its frames cannot reach it: the benchmark page asks the hook's
// script in the private world (resources/bench_hook.js) by an event on the document.
void install_bench_hook(Application& app, Window& window);

} // namespace tessalune::shell
