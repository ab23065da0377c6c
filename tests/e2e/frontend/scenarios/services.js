// Every platform-service command through the real channel. The test prepares the files and the
// link handler, and closes each dialog with the keyboard once "dialog-shown" names it.
scenario(async () => {
    const api = window.__TESSALUNE__;
    const p = await (await fetch("/params.json")).json();
    const out = {};

    out.log = await settle(api.log.log({ level: "warn", message: "from the page\nsecond line" }));
    out.logBadLevel = await settle(api.log.log({ level: "loud", message: "x" }));

    out.readFile = await settle(api.fs.readFile({ path: p.documents + "/e2e.txt" }));
    out.readOutside = await settle(api.fs.readFile({ path: p.home + "/.ssh/id" }));
    out.readLinked = await settle(api.fs.readFile({ path: p.documents + "/ssh-link" }));
    out.write = await settle(api.fs.writeTextFile({ path: p.appData + "/e2e.txt", contents: "written \u2713" }));
    out.writeDocuments = await settle(api.fs.writeTextFile({ path: p.documents + "/e2e.txt", contents: "x" }));
    out.readText = await settle(api.fs.readTextFile({ path: p.documents + "/e2e.txt" }));
    out.exists = await settle(api.fs.exists({ path: p.documents }));
    out.mkdir = await settle(api.fs.mkdir({ path: p.appData + "/d", recursive: true }));

    out.permission = await settle(api.notification.isPermissionGranted());
    out.request = await settle(api.notification.requestPermission());
    out.notify = await settle(api.notification.notify({ title: "t", body: "b" }));

    out.open = {};
    for (const url of p.urls) {
        out.open[url] = await settle(api.shell.open({ url }), 10000);
    }
    out.updater = await settle(api.updater.check());
    await report("services", out);

    const dialogs = [
        ["message", () => api.dialog.message({ message: "Saved", title: "E2E message" })],
        ["ask", () => api.dialog.ask({ message: "Sure?", title: "E2E ask" })],
        ["open", () => api.dialog.open({ title: "E2E open" })],
        ["save", () => api.dialog.save({ title: "E2E save", defaultPath: p.documents + "/out.txt" })],
        ["pick_file", () => api.invoke("pick_file")],
    ];
    for (const [name, show] of dialogs) {
        const answer = settle(show(), 60000);
        await report("dialog-shown", name);
        await report("dialog:" + name, await answer);
    }
});
