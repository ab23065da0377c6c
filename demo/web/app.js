// The demo front end: a small chat client that uses every native facility of Tessalune Desktop
// through window.__TESSALUNE__. Whatever a command rejects is shown to the user, in a toast and
// in the activity list; nothing is swallowed.
"use strict";

const shell = window.__TESSALUNE__;
const $ = (id) => document.getElementById(id);

// The shell drops calls that are not on its allowlist without answering; a call that stays
// unanswered this long is reported as such instead of leaving a button busy for ever.
const NO_ANSWER_MS = 15000;

const state = {
    backendUrl: "http://localhost:8080",
    session: null, // {session, user_id, name}
    channels: [],
    current: "general",
    unreadTotal: 0,
    syncRunning: false,
    preKeys: null,
    healthy: true,
    keyringAvailable: false,
};

// ---------------------------------------------------------------------------------------------
// Feedback

function toast(text, kind = "info") {
    const element = document.createElement("div");
    element.className = "toast " + kind;
    element.textContent = text;
    $("toasts").append(element);
    setTimeout(() => element.remove(), kind === "error" ? 9000 : 4000);
}

function activity(command, outcome, ok) {
    // The same line goes to the console, where the app's log (and its tests) can see it.
    (ok ? console.info : console.warn)(`[demo] ${command} → ${outcome}`);
    const item = document.createElement("li");
    const name = document.createElement("span");
    name.className = "cmd";
    name.textContent = command;
    item.append(new Date().toLocaleTimeString() + " ", name, " → ");
    const text = document.createElement("span");
    text.textContent = outcome;
    if (!ok) {
        text.className = "error";
    }
    item.append(text);
    $("activity").prepend(item);
    while ($("activity").children.length > 60) {
        $("activity").lastChild.remove();
    }
}

function describe(value) {
    if (value === undefined) {
        return "undefined";
    }
    const text = typeof value === "string" ? value : JSON.stringify(value);
    return text.length > 120 ? text.slice(0, 117) + "…" : text;
}

function setStatus(id, text, kind = "") {
    $(id).textContent = text;
    $(id).className = "status " + kind;
}

function done(step) {
    const item = document.querySelector(`#todo [data-step="${step}"]`);
    if (item) {
        item.classList.add("done");
    }
}

// Calls a shell command. Resolves with its value; on rejection shows the text and rethrows it,
// so callers can react, and every rejection reaches the user at least once.
// Calls that the page makes by itself, not at the user's request, pass `toast: false` and show a
// rejection in their own panel instead.
async function call(command, args = {}, { timeout = NO_ANSWER_MS, quiet = false, toast: pop = true } = {}) {
    if (!shell) {
        const text = "Not running inside Tessalune Desktop";
        activity(command, text, false);
        throw text;
    }
    let timer = null;
    const answer = shell.invoke(command, args);
    const bounded = timeout
        ? Promise.race([
              answer,
              new Promise((_, reject) => {
                  timer = setTimeout(() => reject(`No answer from the shell for ${command}`), timeout);
              }),
          ])
        : answer;
    try {
        const value = await bounded;
        if (!quiet) {
            activity(command, describe(value), true);
        }
        return value;
    } catch (error) {
        const text = typeof error === "string" ? error : String(error && error.message ? error.message : error);
        activity(command, text, false);
        if (pop) {
            toast(`${command}: ${text}`, "error");
        }
        throw text;
    } finally {
        clearTimeout(timer);
    }
}

// Runs an action for a button, keeping the button disabled while it runs. Rejections have
// already been shown by call(); anything else unexpected is shown here.
function action(id, body) {
    $(id).addEventListener("click", async (event) => {
        event.preventDefault();
        const button = $(id);
        button.disabled = true;
        try {
            await body(event);
        } catch (error) {
            if (typeof error !== "string") {
                toast(String(error), "error");
            }
        } finally {
            button.disabled = false;
        }
    });
}

// ---------------------------------------------------------------------------------------------
// The demo backend (the page's own HTTP traffic; the shell's background sync talks to it too)

async function api(method, path, body) {
    const headers = { "Content-Type": "application/json" };
    if (state.session) {
        headers.Authorization = "Bearer " + state.session.session;
    }
    let response;
    try {
        response = await fetch(state.backendUrl + path, {
            method,
            headers,
            body: body === undefined ? undefined : JSON.stringify(body),
        });
    } catch (error) {
        throw new Error(`The demo backend at ${state.backendUrl} cannot be reached (${error.message})`);
    }
    if (response.status === 401 && state.session) {
        // The backend keeps sessions in memory; after its restart, sign in again.
        state.session = null;
        await signIn(localStorage.getItem("demo.name") || "Alex");
        return api(method, path, body);
    }
    const value = await response.json().catch(() => null);
    if (!response.ok) {
        throw new Error((value && value.error) || `HTTP ${response.status}`);
    }
    return value;
}

// A short two-tone chime as a WAV file, made here so the demo needs no audio asset.
function chime() {
    const rate = 22050;
    const samples = Math.floor(rate * 0.35);
    const data = new DataView(new ArrayBuffer(44 + samples * 2));
    const text = (at, value) => [...value].forEach((c, i) => data.setUint8(at + i, c.charCodeAt(0)));
    text(0, "RIFF");
    data.setUint32(4, 36 + samples * 2, true);
    text(8, "WAVEfmt ");
    data.setUint32(16, 16, true);
    data.setUint16(20, 1, true);
    data.setUint16(22, 1, true);
    data.setUint32(24, rate, true);
    data.setUint32(28, rate * 2, true);
    data.setUint16(32, 2, true);
    data.setUint16(34, 16, true);
    text(36, "data");
    data.setUint32(40, samples * 2, true);
    for (let i = 0; i < samples; i++) {
        const t = i / rate;
        const tone = t < 0.15 ? 880 : 1320;
        data.setInt16(44 + i * 2, Math.sin(2 * Math.PI * tone * t) * 6000 * Math.exp(-4 * t), true);
    }
    return URL.createObjectURL(new Blob([data.buffer], { type: "audio/wav" }));
}

// New messages play a sound as they arrive, with no click first: the shell lets its front end
// play sound the way a browser tab the user chose to keep open would.
function playMessageSound() {
    state.chime ??= chime();
    return new Audio(state.chime).play();
}

// The session is kept with the page's other data, which the shell keeps between runs: a
// restart of the app resumes it instead of signing in again.
async function resumeSession() {
    const saved = localStorage.getItem("demo.session");
    if (!saved) {
        return false;
    }
    state.session = JSON.parse(saved);
    try {
        await api("GET", "/api/channels");
    } catch {
        state.session = null;
        return false;
    }
    $("user-name").value = state.session.name;
    $("whoami").textContent = `signed in as ${state.session.name} (resumed)`;
    $("whoami").title = state.session.user_id;
    done("sign-in");
    await refreshChannels();
    await refreshPreKeys();
    return true;
}

async function signIn(name) {
    state.session = await api("POST", "/api/session", { name });
    localStorage.setItem("demo.name", state.session.name);
    localStorage.setItem("demo.session", JSON.stringify(state.session));
    $("user-name").value = state.session.name;
    $("whoami").textContent = `signed in as ${state.session.name}`;
    $("whoami").title = state.session.user_id;
    done("sign-in");
    await refreshChannels();
    await refreshPreKeys();
    if (state.syncRunning) {
        await updateSyncSession();
    }
}

// ---------------------------------------------------------------------------------------------
// Channels and messages

function renderChannels() {
    const list = $("channel-list");
    list.replaceChildren();
    for (const channel of state.channels) {
        const item = document.createElement("li");
        const button = document.createElement("button");
        const name = document.createElement("span");
        name.className = "name";
        name.textContent = "# " + channel.name;
        button.append(name);
        if (channel.id === state.current) {
            button.classList.add("active");
        }
        if (channel.unread_count > 0) {
            button.classList.add("unread");
            const badge = document.createElement("span");
            badge.className = "badge";
            badge.textContent = channel.unread_count;
            button.append(badge);
        }
        button.addEventListener("click", () => openChannel(channel.id));
        item.append(button);
        list.append(item);
    }
    const total = state.channels.reduce((sum, channel) => sum + channel.unread_count, 0);
    $("unread-total").textContent = total ? `${total} unread message${total === 1 ? "" : "s"}` : "No unread messages";
    setUnreadTotal(total);
}

// Hands the unread total to the tray whenever it changes.
async function setUnreadTotal(total) {
    if (total === state.unreadTotal) {
        return;
    }
    state.unreadTotal = total;
    if ($("tray-follows").checked) {
        await trayUnread(total);
    }
}

async function trayUnread(count) {
    try {
        await call("set_tray_unread", { count }, { toast: false });
        if (count > 0) {
            done("unread");
        }
        setStatus("window-state", count ? `The tray shows ${count} unread.` : "The tray shows no unread messages.");
    } catch (error) {
        setStatus("window-state", `Tray: ${error}`, "error");
    }
}

async function refreshChannels() {
    if (!state.session) {
        return;
    }
    const unread = (channels) => channels.reduce((sum, channel) => sum + (channel.unread_count || 0), 0);
    const before = state.channels.length ? unread(state.channels) : null;
    state.channels = await api("GET", "/api/channels");
    if (before !== null && unread(state.channels) > before) {
        playMessageSound().catch((error) => activity("message sound", error.name || String(error), false));
    }
    renderChannels();
    await renderMessages();
}

function linkify(text, into) {
    const parts = text.split(/(https?:\/\/[^\s]+)/);
    parts.forEach((part, index) => {
        if (index % 2 === 0) {
            into.append(part);
            return;
        }
        const link = document.createElement("a");
        link.href = part;
        link.textContent = part;
        link.addEventListener("click", (event) => {
            event.preventDefault();
            openLink(part);
        });
        into.append(link);
    });
}

async function renderMessages() {
    const channel = state.channels.find((c) => c.id === state.current);
    $("channel-title").textContent = channel ? "# " + channel.name : "";
    const messages = await api("GET", `/api/channels/${encodeURIComponent(state.current)}/messages`);
    const list = $("messages");
    const atBottom = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
    list.replaceChildren();
    for (const message of messages) {
        const item = document.createElement("li");
        if (state.session && message.author === state.session.name) {
            item.className = "mine";
        }
        const meta = document.createElement("div");
        meta.className = "meta";
        meta.textContent = `${message.author} · ${new Date(message.at * 1000).toLocaleTimeString()}`;
        const text = document.createElement("div");
        text.className = "text";
        linkify(message.text, text);
        item.append(meta, text);
        list.append(item);
    }
    if (atBottom || messages.length < 12) {
        list.scrollTop = list.scrollHeight;
    }
}

async function openChannel(id) {
    state.current = id;
    renderChannels();
    await renderMessages();
}

async function markRead() {
    await api("POST", `/api/channels/${encodeURIComponent(state.current)}/read`);
    done("read");
    await refreshChannels();
}

async function send(text) {
    await sendTo(state.current, text);
}

async function sendTo(channel, text) {
    await api("POST", `/api/channels/${encodeURIComponent(channel)}/messages`, { text });
    await refreshChannels();
}

// ---------------------------------------------------------------------------------------------
// Answers from a notification: they come in while the window is hidden in the tray, too

async function notificationReply(event) {
    const { chat, text } = event.payload;
    await sendTo(chat, text);
    activity("tessalune:notification-reply", `replied in ${chat}`, true);
    if (chat === state.current) {
        await renderMessages();
    }
}

async function notificationMarkRead(event) {
    for (const chat of event.payload.chats) {
        await api("POST", `/api/channels/${encodeURIComponent(chat)}/read`);
    }
    activity("tessalune:notification-mark-read", `read ${event.payload.chats.join(", ")}`, true);
    await refreshChannels();
}

async function notificationOpen(event) {
    activity("tessalune:notification-open", `opened ${event.payload.chat}`, true);
    if (state.channels.some((c) => c.id === event.payload.chat)) {
        await openChannel(event.payload.chat);
        $("message-text").focus();
    }
}

// ---------------------------------------------------------------------------------------------
// Files: the desktop's file dialog, and drops

function showAttachment(name, bytes) {
    const box = $("attachment");
    box.replaceChildren();
    const info = document.createElement("div");
    info.textContent = `📎 ${name} — ${bytes.length.toLocaleString()} bytes`;
    box.append(info);
    const lower = name.toLowerCase();
    const image = [".png", ".jpg", ".jpeg", ".gif", ".webp"].find((ext) => lower.endsWith(ext));
    if (image) {
        const type = image === ".jpg" ? "image/jpeg" : "image/" + image.slice(1);
        const picture = document.createElement("img");
        picture.src = URL.createObjectURL(new Blob([bytes], { type }));
        picture.alt = name;
        box.append(picture);
    } else {
        const preview = document.createElement("pre");
        preview.textContent = new TextDecoder("utf-8", { fatal: false }).decode(bytes.slice(0, 400));
        box.append(preview);
    }
    const share = document.createElement("button");
    share.textContent = "Share in channel";
    share.addEventListener("click", async () => {
        await send(`📎 shared ${name} (${bytes.length.toLocaleString()} bytes)`).catch((e) => toast(e.message, "error"));
        box.hidden = true;
    });
    box.append(share);
    box.hidden = false;
    done("attach");
}

async function readPath(path) {
    const bytes = await call("read_dropped_file", { path }, { timeout: 0 });
    showAttachment(path.split("/").pop() || path, Uint8Array.from(bytes));
}

async function pickAndRead() {
    // The dialog stays open as long as the user wants, so this call has no time bound.
    const path = await call("pick_file", {}, { timeout: 0 });
    if (path === null) {
        toast("No file chosen.");
        return;
    }
    await readPath(path);
}

// A drop reaches the page as web File objects, which it reads itself: the shell reads a path for
// the page only when the user chose it in a dialog (or it lies in the shared folders).
async function handleDrop(event) {
    const file = event.dataTransfer.files[0];
    if (file) {
        showAttachment(file.name, new Uint8Array(await file.arrayBuffer()));
        activity("drop", `${file.name} read by the page from the drop`, true);
        return;
    }
    toast("The drop carried no file.", "error");
}

// ---------------------------------------------------------------------------------------------
// Background sync

function syncArgs() {
    return {
        backendUrl: state.backendUrl,
        sessionCookie: state.session.session,
        userId: state.session.user_id,
        syncIntervalSecs: Number($("sync-interval").value),
        enableNotifications: $("sync-notify").checked,
    };
}

async function startSync() {
    if (!state.session) {
        throw new Error("Sign in first: the service needs a session.");
    }
    await call("bg_service_start", syncArgs());
    state.syncRunning = true;
    done("sync");
    await syncStatus();
}

async function updateSyncSession() {
    await call("bg_service_update_session", syncArgs());
    await syncStatus();
}

async function syncStatus() {
    const status = await call("bg_service_status", {}, { quiet: true, toast: false });
    state.syncRunning = status.running;
    const last = status.last_sync_at ? new Date(status.last_sync_at * 1000).toLocaleTimeString() : "never";
    setStatus(
        "sync-state",
        status.running
            ? `Running · last sync ${last} · ${status.messages_sent} sent · ${status.errors} errors`
            : "Not running.",
        status.running ? "ok" : "",
    );
}

function syncEvent(event) {
    const { event_type: type, detail } = event.payload;
    const item = document.createElement("li");
    item.textContent = `${new Date().toLocaleTimeString()} ${type}${detail ? ": " + detail : ""}`;
    if (type === "error") {
        item.className = "error";
    }
    $("sync-events").prepend(item);
    while ($("sync-events").children.length > 30) {
        $("sync-events").lastChild.remove();
    }
    if (type === "keys_need_refresh") {
        toast("Pre-keys are running low: replenish them in the Background sync panel.");
    }
    if (type === "sync_complete") {
        refreshPreKeys().catch(() => {});
        syncStatus().catch(() => {});
    }
}

function unreadEvent(event) {
    // The service reports channels with unread messages; the others have none.
    const counts = new Map(event.payload.channels.map((c) => [c.channel_id, c.unread_count]));
    for (const channel of state.channels) {
        channel.unread_count = counts.get(channel.id) || 0;
    }
    renderChannels();
    if (document.hidden || !document.hasFocus()) {
        done("notify");
    }
}

async function refreshPreKeys() {
    if (!state.session) {
        return;
    }
    const status = await api("GET", "/api/keys/status");
    state.preKeys = status.one_time_pre_key_count;
    $("pre-keys").textContent = state.preKeys;
    $("pre-keys").className = state.preKeys < 10 ? "error" : "";
}

// ---------------------------------------------------------------------------------------------
// Keyring

async function checkKeyring() {
    try {
        state.keyringAvailable = await call("keyring_is_available", {}, { toast: false });
    } catch (error) {
        state.keyringAvailable = false;
        setStatus("keyring-state", `No keyring: ${error}`, "error");
        return;
    }
    for (const id of ["seed-store", "seed-get", "seed-delete"]) {
        $(id).disabled = !state.keyringAvailable;
    }
    if (state.keyringAvailable) {
        setStatus("keyring-state", "The system keyring is available.", "ok");
    } else {
        setStatus(
            "keyring-state",
            "No keyring: no Secret Service answers on this desktop session, so the seed cannot be kept. " +
                "Start a keyring daemon and reload the page.",
            "error",
        );
    }
}

function newEnvelope() {
    const bytes = crypto.getRandomValues(new Uint8Array(32));
    const seed = btoa(String.fromCharCode(...bytes));
    return JSON.stringify({ version: 1, alg: "demo-envelope", ciphertext: seed, created: new Date().toISOString() });
}

function requireSession() {
    if (!state.session) {
        throw new Error("Sign in first: the seed is stored per user.");
    }
    return state.session.user_id;
}

async function confirmWithShell(message) {
    try {
        return await call("plugin:dialog|ask", { message, title: "Tessalune demo", kind: "warning" }, { timeout: 0 });
    } catch (_) {
        // The rejection has been shown; ask with the page's own dialog instead.
        return window.confirm(message);
    }
}

// ---------------------------------------------------------------------------------------------
// Links, clipboard, theme, deep links

async function openLink(url) {
    await call("plugin:shell|open", { url }).catch(() => {});
}

function applyTheme() {
    const choice = $("theme-choice").value;
    const desktop = window.__TESSALUNE_SYSTEM_THEME__;
    const theme = choice === "auto" ? (desktop === "dark" ? "dark" : "light") : choice;
    document.documentElement.dataset.theme = theme;
    const label = $("theme-choice").querySelector('option[value="auto"]');
    label.textContent = desktop ? `Desktop (${desktop})` : "Desktop (unknown)";
}

function deepLinkEvent(event) {
    // The payload is the JSON text of the list of URLs the desktop handed over.
    let urls;
    try {
        urls = JSON.parse(event.payload);
    } catch (_) {
        urls = [String(event.payload)];
    }
    const list = $("deep-links");
    if (list.querySelector(".muted")) {
        list.replaceChildren();
    }
    activity("tessalune:deep-link", [].concat(urls).join(", "), true);
    for (const url of [].concat(urls)) {
        const item = document.createElement("li");
        item.textContent = `${new Date().toLocaleTimeString()} ${url}`;
        list.prepend(item);
        followDeepLink(String(url));
    }
    done("deep-link");
    toast(`Deep link received: ${urls}`);
}

// tessalune://channel/<id> opens that channel.
function followDeepLink(url) {
    const match = /^tessalune:\/\/channel\/([^/?#]+)/.exec(url);
    if (match && state.channels.some((c) => c.id === match[1])) {
        openChannel(match[1]).catch(() => {});
    }
}

// ---------------------------------------------------------------------------------------------
// Health and server

async function checkHealth() {
    try {
        const healthy = await call("check_backend_health", {}, { quiet: true, toast: false });
        $("health-dot").className = "dot " + (healthy ? "ok" : "bad");
        $("health-dot").title = healthy ? "Backend healthy" : "Backend answers, but not healthy";
    } catch (error) {
        $("health-dot").className = "dot bad";
        $("health-dot").title = error;
    }
}

async function loadServer() {
    const [servers, backend, ws, dev] = await Promise.all([
        call("get_available_servers"),
        call("get_backend_url"),
        call("get_ws_url"),
        call("is_dev_build"),
    ]);
    state.backendUrl = backend;
    $("server-label").textContent = `${servers[0].label} · ${backend}`;
    $("build-kind").hidden = !dev;
    const facts = $("server-facts");
    facts.replaceChildren();
    const fact = (name, value) => {
        const term = document.createElement("dt");
        term.textContent = name;
        const description = document.createElement("dd");
        description.textContent = value;
        facts.append(term, description);
    };
    for (const server of servers) {
        fact("server", `${server.label} (${server.id})`);
        fact("api", server.api_url);
        fact("websocket", server.ws_url);
    }
    fact("backend in use", backend);
    fact("websocket in use", ws);
    fact("page globals", `${window.__TESSALUNE_BACKEND_URL__} · ${window.__TESSALUNE_WS_URL__}`);
    fact("build", dev ? "development" : "release");
}

// ---------------------------------------------------------------------------------------------
// Wiring

function wire() {
    $("sign-in").addEventListener("submit", (event) => {
        event.preventDefault();
        signIn($("user-name").value).catch((error) => toast(error.message, "error"));
    });
    $("composer").addEventListener("submit", (event) => {
        event.preventDefault();
        const text = $("message-text").value.trim();
        if (!text) {
            return;
        }
        send(text)
            .then(() => ($("message-text").value = ""))
            .catch((error) => toast(error.message, "error"));
    });
    action("mark-read", markRead);
    action("attach", pickAndRead);

    const conversation = $("conversation");
    conversation.addEventListener("dragover", (event) => {
        event.preventDefault();
        conversation.classList.add("dragging");
    });
    conversation.addEventListener("dragleave", (event) => {
        if (!conversation.contains(event.relatedTarget)) {
            conversation.classList.remove("dragging");
        }
    });
    conversation.addEventListener("drop", (event) => {
        event.preventDefault();
        conversation.classList.remove("dragging");
        handleDrop(event).catch((error) => typeof error !== "string" && toast(String(error), "error"));
    });

    action("sync-start", startSync);
    action("sync-stop", async () => {
        await call("bg_service_stop");
        await syncStatus();
    });
    action("sync-session", updateSyncSession);
    action("sync-status", syncStatus);
    action("replenish", async () => {
        await api("POST", "/api/keys/replenish", { count: 50 });
        await refreshPreKeys();
        done("keys");
    });
    action("toggle-health", async () => {
        state.healthy = !state.healthy;
        await api("POST", "/api/demo/health", { healthy: state.healthy });
        $("toggle-health").textContent = state.healthy ? "make unhealthy" : "make healthy";
        await checkHealth();
    });

    action("seed-store", async () => {
        await call("keyring_store_seed", { userId: requireSession(), envelopeJson: newEnvelope() });
        toast("Seed stored in the keyring.");
    });
    action("seed-get", async () => {
        const envelope = await call("keyring_get_seed", { userId: requireSession() });
        $("seed-value").hidden = false;
        $("seed-value").textContent = envelope === null ? "No seed stored for this user." : envelope;
        done("seed");
    });
    action("seed-delete", async () => {
        const userId = requireSession();
        if (await confirmWithShell("Delete the key seed of this user from the keyring?")) {
            await call("keyring_delete_seed", { userId });
            $("seed-value").hidden = true;
            toast("Seed deleted.");
        }
    });

    $("close-to-tray").addEventListener("change", async (event) => {
        const enabled = event.target.checked;
        try {
            await call("set_minimize_to_tray", { enabled });
            localStorage.setItem("demo.closeToTray", String(enabled));
            done("tray");
        } catch (_) {
            event.target.checked = !enabled;
        }
    });
    $("tray-follows").addEventListener("change", (event) => {
        trayUnread(event.target.checked ? state.unreadTotal : 0);
    });
    $("autostart").addEventListener("change", async (event) => {
        const enabled = event.target.checked;
        try {
            await call(enabled ? "plugin:autostart|enable" : "plugin:autostart|disable");
        } catch (_) {
            event.target.checked = !enabled;
        }
    });
    action("save-window", () => call("plugin:window-state|save_window_state", { flags: 63 }));
    action("restart", async () => {
        if (await confirmWithShell("Restart Tessalune now?")) {
            await call("plugin:process|restart");
        }
    });

    action("notify-permission", async () => {
        const answer = await call("plugin:notification|request_permission");
        setStatus("notify-state", `Permission: ${answer}`, answer === "granted" ? "ok" : "");
    });
    action("notify-test", async () => {
        // About the open channel, with its buttons: answer or mark it read from the notification.
        const chat = state.current || (state.channels[0] && state.channels[0].id);
        const args = { title: "Tessalune demo", body: "This is a test notification." };
        if (chat) {
            Object.assign(args, { chat, actions: ["reply", "mark-read"] });
        }
        await call("plugin:notification|notify", args);
        done("notify");
    });

    action("download-invite", () => {
        const link = document.createElement("a");
        link.href = URL.createObjectURL(
            new Blob([`Join me on Tessalune: tessalune://channel/${state.current}\n`], { type: "text/plain" }),
        );
        link.download = "tessalune-invite.txt";
        link.click();
        setTimeout(() => URL.revokeObjectURL(link.href), 60000);
        toast("Saved to your Downloads folder; the desktop tells you when it is there.");
        done("tab");
    });
    action("web-notification", async () => {
        const notification = new Notification("Tessalune demo", {
            body: `Notification.permission is "${Notification.permission}"; click me.`,
            tag: "demo",
        });
        notification.onclick = () => toast("The web notification was clicked.");
    });
    action("play-sound", () => playMessageSound());

    action("deep-link-current", async () => {
        const urls = await call("plugin:deep-link|get_current");
        toast(urls && urls.length ? `Launched with ${urls.join(", ")}` : "Not launched by a deep link.");
    });

    action("copy-invite", async () => {
        const link = `tessalune://channel/${state.current}`;
        await call("plugin:clipboard-manager|write_text", { text: link });
        toast(`Copied ${link}`);
    });
    action("paste", async () => {
        const text = await call("plugin:clipboard-manager|read_text");
        toast(`Clipboard: ${describe(text)}`);
    });
    action("open-site", () => openLink("https://tessalune.app/"));
    action("write-log", () => call("plugin:log|log", { level: "info", message: "Hello from the demo front end" }));
    action("health-check", checkHealth);

    $("theme-choice").addEventListener("change", () => {
        localStorage.setItem("demo.theme", $("theme-choice").value);
        applyTheme();
        done("theme");
    });
}

async function start() {
    $("theme-choice").value = localStorage.getItem("demo.theme") || "auto";
    applyTheme();
    // The shell publishes the desktop's colour scheme once its start-up checks ran, which can be
    // a moment after the first paint of this page.
    let tries = 0;
    const themeWatch = setInterval(() => {
        applyTheme();
        if (window.__TESSALUNE_SYSTEM_THEME__ || ++tries > 20) {
            clearInterval(themeWatch);
        }
    }, 250);

    wire();
    if (!shell) {
        $("no-shell").hidden = false;
    } else {
        shell.event.listen("tessalune:bg-sync", syncEvent);
        shell.event.listen("tessalune:unread-count", unreadEvent);
        shell.event.listen("tessalune:deep-link", deepLinkEvent);
        shell.event.listen("tessalune:notification-reply", notificationReply);
        shell.event.listen("tessalune:notification-mark-read", notificationMarkRead);
        shell.event.listen("tessalune:notification-open", notificationOpen);
        shell.event.listen("tessalune:cleanup", () => activity("tessalune:cleanup", "window closing", true));
    }

    await Promise.allSettled([
        loadServer(),
        checkKeyring(),
        call("plugin:autostart|is_enabled", {}, { toast: false }).then(
            (enabled) => ($("autostart").checked = Boolean(enabled)),
            (error) => setStatus("autostart-state", `Start at login: ${error}`, "error"),
        ),
        call("plugin:notification|is_permission_granted", {}, { toast: false }).then(
            (granted) =>
                setStatus("notify-state", granted ? "Notifications are allowed." : "Notifications are not allowed yet."),
            (error) => setStatus("notify-state", error, "error"),
        ),
    ]);
    const closeToTray = localStorage.getItem("demo.closeToTray");
    if (closeToTray !== null) {
        $("close-to-tray").checked = closeToTray === "true";
        call("set_minimize_to_tray", { enabled: closeToTray === "true" }, { toast: false }).catch((error) =>
            setStatus("window-state", `Close to tray: ${error}`, "error"),
        );
    }
    await checkHealth();
    await syncStatus().catch(() => {});
    try {
        if (!(await resumeSession())) {
            await signIn(localStorage.getItem("demo.name") || "Alex");
        }
    } catch (error) {
        toast(error.message, "error");
    }

    // A chat client refreshes on its own too; the background service keeps doing so when the
    // window is hidden.
    setInterval(() => refreshChannels().catch((error) => activity("refresh", error.message, false)), 5000);
    setInterval(checkHealth, 20000);
    document.body.dataset.ready = "true";
}

start().catch((error) => toast(String(error), "error"));
