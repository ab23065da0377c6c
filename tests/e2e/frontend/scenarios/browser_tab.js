// The page as a browser tab: what a web app expects of one, case by case (params.case).
scenario(async () => {
    const params = await (await fetch("/params.json")).json();
    const api = window.__TESSALUNE__;
    const frame = (query, referrerPolicy = "") => {
        const element = document.createElement("iframe");
        element.referrerPolicy = referrerPolicy;
        element.src = "http://127.0.0.1:3000/tab_frame.html?" + query;
        document.body.appendChild(element);
    };
    const download = (href) => {
        const link = document.createElement("a");
        link.href = href;
        link.download = "";
        document.body.appendChild(link);
        link.click();
    };

    switch (params.case) {
    case "session": {
        // A cookie of the server's (HttpOnly, so no page script sees it) and local storage.
        await report("stored", localStorage.getItem("kept"));
        localStorage.setItem("kept", params.value);
        await fetch("/set-cookie");
        if (params.session_dir) {
            // The page reaching for the session it lives in: reading the cookie database,
            // planting a file beside it, probing and making directories there, and reading
            // the log; by the fs commands and by path.
            const dir = params.session_dir;
            await report("probes", {
                read: await settle(api.fs.readFile({ path: dir + "/cookies.sqlite" })),
                plant: await settle(api.fs.writeTextFile({ path: dir + "/planted.txt", contents: "x" })),
                exists: await settle(api.fs.exists({ path: dir })),
                mkdir: await settle(api.fs.mkdir({ path: dir + "/made", recursive: true })),
                dropped: await settle(api.invoke("read_dropped_file", { path: dir + "/cookies.sqlite" })),
                log: await settle(api.fs.readFile({ path: params.log_file })),
                settings: await settle(api.fs.writeTextFile({ path: params.settings_file, contents: "x" })),
                // The shell's own directories and files, and the engine's names beside the
                // page's files, where an old version kept the session.
                configRoot: await settle(api.fs.writeTextFile({ path: params.config_dir, contents: "x" })),
                dataRoot: await settle(api.fs.writeTextFile({ path: params.app_data, contents: "x" })),
                windowState: await settle(api.fs.writeTextFile({
                    path: params.config_dir + "/.window-state.json",
                    contents: '{"main":{"width":900,"height":700,"maximized":false,"visible":true,' +
                        '"decorated":false,"fullscreen":true}}',
                })),
                plantedCookies: await settle(api.fs.writeTextFile({ path: params.app_data + "/cookies.sqlite", contents: "x" })),
                plantedJournal: await settle(api.fs.writeTextFile({
                    path: params.app_data + "/cookies.sqlite-journal", contents: "x" })),
                plantedStorage: await settle(api.fs.writeTextFile({
                    path: params.app_data + "/localstorage", contents: "x" })),
            });
            // A setting changed afterwards is saved.
            await api.invoke("set_minimize_to_tray", { enabled: false });
        }
        await report("ready", true);
        break;
    }
    case "download": {
        if (params.noReferrer) {
            // A front end that gives no Referer at all still downloads.
            const meta = document.createElement("meta");
            meta.name = "referrer";
            meta.content = "no-referrer";
            document.head.append(meta);
        }
        // One download per step: a second navigation started at once would replace the first.
        await report("ready", true);
        await runSteps({
            download: async ({ href }) => download(href),
            // Several at once, as fast as the page can start them.
            burst: async ({ hrefs }) => hrefs.forEach(download),
            navigate: async ({ href }) => { location.href = href; },
            frame: async ({ query, referrerPolicy }) => frame(query, referrerPolicy),
        });
        break;
    }
    case "notification": {
        const query = await navigator.permissions.query({ name: "notifications" });
        await report("permission", { permission: Notification.permission, query: query.state });
        const first = new Notification("Hello from the page", { body: "<b>bold</b> & co", tag: "chat-1" });
        first.onclick = async () => {
            await report("clicked", true);
            // The same tag replaces the notification on the desktop.
            const again = new Notification("Hello again", { body: "second", tag: "chat-1" });
            again.onclose = () => report("closed", "Hello again");
        };
        // Asking again, as front ends do on start and behind an "Enable notifications" button.
        const asked = await Notification.requestPermission();
        const button = document.createElement("button");
        button.textContent = "enable notifications";
        button.style.cssText = "position:fixed;inset:0;width:100%;height:100%;font-size:40px";
        button.onclick = async () => {
            const withCallback = await new Promise((resolve) => Notification.requestPermission(resolve));
            const afterClick = await Notification.requestPermission();
            const state = (await navigator.permissions.query({ name: "notifications" })).state;
            await report("asked", { asked, withCallback, afterClick, permission: Notification.permission, state });
        };
        document.body.appendChild(button);
        await report("button", true);
        await runSteps({
            frame: async () => frame("case=notification"),
            // Whatever the frame raised is on the desktop before this is.
            marker: async () => new Notification("Marker"),
        });
        break;
    }
    case "notification-burst": {
        // A page that raises notification after notification, each under a tag of its own.
        for (let i = 0; i < params.count; i++) {
            new Notification(`Message ${i}`, { tag: `burst-${i}` });
        }
        await report("raised", params.count);
        break;
    }
    case "sound": {
        const audio = new Audio("/sound.wav");
        try {
            await audio.play();
            await report("sound", "played");
        } catch (error) {
            await report("sound", error.name);
        }
        break;
    }
    case "fullscreen": {
        const button = document.createElement("button");
        button.textContent = "fullscreen";
        button.style.cssText = "position:fixed;inset:0;width:100%;height:100%;font-size:40px";
        button.onclick = () => document.documentElement.requestFullscreen();
        document.body.appendChild(button);
        document.addEventListener("fullscreenchange", () => report("fullscreen", document.fullscreenElement !== null));
        // A page that takes any key as the gesture to go (back) to fullscreen.
        document.addEventListener("keydown", (event) => {
            document.documentElement.requestFullscreen().then(
                () => report("key-request", { key: event.key, entered: document.fullscreenElement !== null }),
                (error) => report("key-request", { key: event.key, error: error.name }),
            );
        });
        await api.event.listen("tessalune:deep-link", (event) => report("deep-link", event.payload));
        await report("ready", true);
        break;
    }
    case "crash": {
        await api.event.listen("tessalune:deep-link", (event) => {
            navigator.sendBeacon("/result", JSON.stringify({ name: "deep-link", value: event.payload }));
        });
        await report("ready", true);
        break;
    }
    case "clipboard": {
        // A pasted screenshot: read on a click, while the window is the active one.
        const button = document.createElement("button");
        button.textContent = "paste";
        button.style.cssText = "position:fixed;inset:0;width:100%;height:100%;font-size:40px";
        button.onclick = async () => {
            try {
                const items = await navigator.clipboard.read();
                const found = [];
                for (const item of items) {
                    for (const type of item.types) {
                        const blob = await item.getType(type);
                        const bytes = new Uint8Array(await blob.arrayBuffer());
                        found.push({ type, size: blob.size, png: type === "image/png" && bytes[1] === 0x50 });
                    }
                }
                await report("clipboard", found);
            } catch (error) {
                await report("clipboard", error.name);
            }
        };
        document.body.appendChild(button);
        await report("ready", true);
        break;
    }
    case "click-download-frame": {
        // An embedded player of another origin over the whole window, as in a chat message. The
        // top window has a name, which a frame can target.
        window.name = "chat";
        const element = document.createElement("iframe");
        element.src = "http://127.0.0.1:3000/tab_frame.html?case=click-download&" + params.query;
        element.style.cssText = "position:fixed;inset:0;width:100%;height:100%;border:0";
        document.body.appendChild(element);
        await report("ready", true);
        break;
    }
    case "clipboard-frame": {
        // A frame of another origin over the whole window.
        const element = document.createElement("iframe");
        element.src = "http://127.0.0.1:3000/tab_frame.html?case=clipboard";
        element.style.cssText = "position:fixed;inset:0;width:100%;height:100%;border:0";
        document.body.appendChild(element);
        await report("ready", true);
        break;
    }
    case "microphone": {
        // A page that asks twice at once, then again after the answer.
        const ask = () =>
            navigator.mediaDevices.getUserMedia({ audio: true }).then(
                (stream) => {
                    stream.getTracks().forEach((track) => track.stop());
                    return "allowed";
                },
                (error) => error.name,
            );
        await report("ready", true);
        await report("both", await Promise.all([ask(), ask()]));
        await report("again", await ask());
        break;
    }
    case "link": {
        const link = document.createElement("a");
        link.href = "https://example.test/from-the-menu";
        link.textContent = "a link to another origin";
        link.style.cssText = "position:fixed;left:0;top:0;width:100%;height:100%;display:block;font-size:60px";
        document.body.appendChild(link);
        await report("ready", true);
        break;
    }
    case "spelling": {
        const area = document.createElement("textarea");
        area.spellcheck = true;
        area.value = "Thsi is wrold";
        area.style.cssText = "position:fixed;left:0;top:0;width:100%;height:50%;font-size:60px;border:0;padding:0";
        document.body.appendChild(area);
        // Below it, the page itself, where a browser's menu would offer Back, Reload and the like.
        const text = document.createElement("p");
        text.textContent = "Plain text of the page";
        text.style.cssText = "position:fixed;left:0;top:50%;width:100%;height:50%;margin:0";
        document.body.appendChild(text);
        // Nothing takes the focus until the test clicks in the field.
        await report("ready", true);
        break;
    }
    }
});
