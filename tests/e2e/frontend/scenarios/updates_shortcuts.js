// The updater and global shortcuts through the page API's helpers: a shortcut's handler reports
// each press, and a download reports its progress.
scenario(async () => {
    const api = window.__TESSALUNE__;
    await report("ready", true);
    await runSteps({
        register: ({ shortcut }) =>
            api.globalShortcut.register(shortcut, (pressed) => report("pressed", pressed)),
        unregister: ({ shortcut }) => api.globalShortcut.unregister(shortcut),
        isRegistered: ({ shortcut }) => api.globalShortcut.isRegistered(shortcut),
        check: () => api.updater.check(),
        install: () => api.updater.downloadAndInstall((progress) => report("progress", progress)),
    });
});
