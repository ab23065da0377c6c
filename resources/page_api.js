// The page API: window.__TESSALUNE__, injected at document start into the main window's top
// frame (page world). Calls travel through the hidden isolation frame, which applies the
// allowlist and encrypts them; replies come back from the bridge world as
// {__tessaluneReply: text} messages posted to this window. See docs/page-channel.md.
//
// The build fills in ISOLATION_SCHEME below with the shell's private scheme.
(() => {
    "use strict";

    if (Object.prototype.hasOwnProperty.call(window, "__TESSALUNE__")) {
        return;
    }

    // Everything this script uses later is captured now, before any page script runs, so
    // that monkey-patching globals or prototypes afterwards cannot intercept the channel.
    const apply = Reflect.apply;
    const defineProperty = Object.defineProperty;
    const freeze = Object.freeze;
    const create = Object.create;
    const getOwnPropertyDescriptor = Object.getOwnPropertyDescriptor;
    const jsonParse = JSON.parse;
    const PromiseCtor = Promise;
    const promiseResolve = Promise.resolve;
    const promiseReject = Promise.reject;
    const promiseThen = Promise.prototype.then;
    const StringCtor = String;
    const TypeErrorCtor = TypeError;
    const Uint32ArrayCtor = Uint32Array;
    const getRandomValues = Crypto.prototype.getRandomValues;
    const cryptoObject = window.crypto;
    const addEventListener = EventTarget.prototype.addEventListener;
    const createElement = Document.prototype.createElement;
    const setAttribute = Element.prototype.setAttribute;
    const appendChild = Node.prototype.appendChild;
    const getPrototypeOf = Object.getPrototypeOf;
    // The accessor `name` as defined on `proto` or the nearest prototype above it.
    const getter = (proto, name) => {
        for (let object = proto; object !== null; object = getPrototypeOf(object)) {
            const descriptor = getOwnPropertyDescriptor(object, name);
            if (descriptor !== undefined) {
                return descriptor.get;
            }
        }
        throw new TypeError("no accessor " + name);
    };
    const getReadyState = getter(Document.prototype, "readyState");
    const getBody = getter(Document.prototype, "body");
    const getDocumentElement = getter(Document.prototype, "documentElement");
    const getContentWindow = getter(HTMLIFrameElement.prototype, "contentWindow");
    const getStyle = getter(HTMLElement.prototype, "style");
    const setCssProperty = CSSStyleDeclaration.prototype.setProperty;
    const getData = getter(MessageEvent.prototype, "data");
    const getSource = getter(MessageEvent.prototype, "source");
    const reportError = typeof window.reportError === "function" ? window.reportError : null;
    const consoleError = console.error;
    const hasOwn = Object.prototype.hasOwnProperty;
    const protocol = location.protocol;
    const doc = document;

    const ISOLATION_SCHEME = "__TESSALUNE_ISOLATION_SCHEME__";
    const READY_SIGNAL = "__SHELL_ISOLATION_READY__";

    // Null-prototype records and explicit counters instead of Map/Array, whose prototype
    // methods and index setters the page could redefine.
    const pending = create(null); // callback id -> {resolve, reject, error}
    const listeners = create(null); // event name -> {listener id -> {handler, once}}
    const shortcutHandlers = create(null); // accelerator text as registered -> handler
    const queue = create(null); // payloads waiting for the ready signal
    let queueHead = 0;
    let queueTail = 0;
    let nextListenerId = 1;
    let frame = null;
    let frameWindow = null;
    let ready = false;

    const report = (error) => {
        try {
            if (reportError !== null) {
                apply(reportError, window, [error]);
            } else {
                apply(consoleError, console, ["[Tessalune]", error]);
            }
        } catch (_) {
            // Nothing left to tell.
        }
    };

    const randomId = () => {
        const buffer = new Uint32ArrayCtor(1);
        apply(getRandomValues, cryptoObject, [buffer]);
        return buffer[0];
    };

    // Sends one payload to the frame; a payload that cannot be cloned rejects its own call.
    const send = (payload) => {
        try {
            frameWindow.postMessage(payload, "*");
        } catch (error) {
            const call = pending[payload.callback];
            if (call !== undefined) {
                delete pending[payload.callback];
                call.reject(error);
            }
        }
    };

    const flush = () => {
        while (queueHead < queueTail) {
            const payload = queue[queueHead];
            delete queue[queueHead];
            queueHead += 1;
            send(payload);
        }
    };

    const invoke = (cmd, args = {}) =>
        new PromiseCtor((resolve, reject) => {
            let callback = randomId();
            while (pending[callback] !== undefined) {
                callback = randomId();
            }
            const error = randomId();
            pending[callback] = { resolve, reject, error };
            const payload = { cmd, callback, error, payload: args, options: {} };
            if (ready) {
                send(payload);
            } else {
                queue[queueTail] = payload;
                queueTail += 1;
            }
        });

    const settle = (text) => {
        let reply;
        try {
            reply = jsonParse(text);
        } catch (_) {
            return;
        }
        if (reply === null || typeof reply !== "object") {
            return;
        }
        const call = pending[reply.callback];
        if (call === undefined || call.error !== reply.error) {
            return;
        }
        delete pending[reply.callback];
        if (reply.ok === true) {
            call.resolve(reply.value);
        } else {
            call.reject(reply.value);
        }
    };

    const onMessage = (event) => {
        const source = apply(getSource, event, []);
        const data = apply(getData, event, []);
        if (source === window) {
            if (data !== null && typeof data === "object" && apply(hasOwn, data, ["__tessaluneReply"])) {
                const text = data.__tessaluneReply;
                if (typeof text === "string") {
                    settle(text);
                }
            }
            return;
        }
        if (frameWindow !== null && source === frameWindow && data === READY_SIGNAL) {
            ready = true;
            flush();
        }
    };
    apply(addEventListener, window, ["message", onMessage, true]);

    const insertFrame = () => {
        if (frame !== null) {
            return;
        }
        frame = apply(createElement, doc, ["iframe"]);
        // The frame keeps its own origin (the private scheme, which the shell registers as
        // secure) so that WebCrypto is available to it; it stays cross-origin to this page, so
        // neither side can reach into the other.
        apply(setAttribute, frame, ["sandbox", "allow-scripts allow-same-origin"]);
        apply(setAttribute, frame, ["data-tessalune-isolation", ""]);
        apply(setAttribute, frame, ["src", ISOLATION_SCHEME + "://localhost/index.html"]);
        apply(setCssProperty, apply(getStyle, frame, []), ["display", "none", "important"]);
        const parent = apply(getBody, doc, []) ?? apply(getDocumentElement, doc, []);
        apply(appendChild, parent, [frame]);
        frameWindow = apply(getContentWindow, frame, []);
    };

    if (protocol !== ISOLATION_SCHEME + ":") {
        if (apply(getReadyState, doc, []) === "loading") {
            apply(addEventListener, doc, ["DOMContentLoaded", insertFrame, { once: true }]);
        } else {
            insertFrame();
        }
    }

    // Events: native code calls __emit(name, payload) in this world.
    const addListener = (name, handler, once) => {
        if (typeof handler !== "function") {
            return apply(promiseReject, PromiseCtor, [new TypeErrorCtor("event handler must be a function")]);
        }
        const key = StringCtor(name);
        const id = nextListenerId;
        nextListenerId += 1;
        if (listeners[key] === undefined) {
            listeners[key] = create(null);
        }
        listeners[key][id] = { handler, once };
        return apply(promiseResolve, PromiseCtor, [() => unlisten(key, id)]);
    };

    const unlisten = (name, id) => {
        const byId = listeners[StringCtor(name)];
        if (byId !== undefined) {
            delete byId[id];
        }
    };

    const SHORTCUT_EVENT = "tessalune:global-shortcut";
    const UPDATE_PROGRESS_EVENT = "tessalune:update-progress";

    const emit = (name, payload) => {
        const key = StringCtor(name);
        if (key === SHORTCUT_EVENT && payload !== null && typeof payload === "object") {
            const handler = shortcutHandlers[StringCtor(payload.shortcut)];
            if (handler !== undefined) {
                try {
                    handler(payload.shortcut);
                } catch (error) {
                    report(error);
                }
            }
        }
        const byId = listeners[key];
        if (byId === undefined) {
            return;
        }
        // Listener ids are increasing integers, so for-in visits them in registration order;
        // the snapshot keeps listeners added by a handler for the next event.
        const ids = create(null);
        let count = 0;
        for (const id in byId) {
            ids[count] = id;
            count += 1;
        }
        for (let i = 0; i < count; i += 1) {
            const entry = byId[ids[i]];
            if (entry === undefined) {
                continue;
            }
            if (entry.once) {
                delete byId[ids[i]];
            }
            try {
                entry.handler({ event: key, payload });
            } catch (error) {
                report(error);
            }
        }
    };

    const command = (service, name) => (args = {}) => invoke("plugin:" + service + "|" + name, args);
    const helpers = (service, names) => {
        const object = {};
        for (const [method, name] of names) {
            object[method] = command(service, name);
        }
        return freeze(object);
    };

    // Global shortcuts take their handler with the registration; the shell reports presses by
    // the accelerator text the page registered. The text may also come as {shortcut}.
    const shortcutText = (shortcut) =>
        StringCtor(shortcut !== null && typeof shortcut === "object" ? shortcut.shortcut : shortcut);
    const globalShortcut = freeze({
        register: (shortcut, handler) => {
            const text = shortcutText(shortcut);
            return apply(promiseThen, invoke("plugin:global-shortcut|register", { shortcut: text }), [
                () => {
                    if (typeof handler === "function") {
                        shortcutHandlers[text] = handler;
                    }
                    return null;
                },
            ]);
        },
        unregister: (shortcut) => {
            const text = shortcutText(shortcut);
            return apply(promiseThen, invoke("plugin:global-shortcut|unregister", { shortcut: text }), [
                () => {
                    delete shortcutHandlers[text];
                    return null;
                },
            ]);
        },
        isRegistered: (shortcut) =>
            invoke("plugin:global-shortcut|is_registered", { shortcut: shortcutText(shortcut) }),
    });

    // downloadAndInstall(onProgress) hands onProgress each {downloaded, total} while the call runs.
    const downloadAndInstall = (onProgress) => {
        let id = 0;
        if (typeof onProgress === "function") {
            const key = UPDATE_PROGRESS_EVENT;
            id = nextListenerId;
            nextListenerId += 1;
            if (listeners[key] === undefined) {
                listeners[key] = create(null);
            }
            listeners[key][id] = { handler: (event) => onProgress(event.payload), once: false };
        }
        const done = () => {
            if (id !== 0) {
                unlisten(UPDATE_PROGRESS_EVENT, id);
            }
        };
        return apply(promiseThen, invoke("plugin:updater|download_and_install", {}), [
            (value) => {
                done();
                return value;
            },
            (error) => {
                done();
                return apply(promiseReject, PromiseCtor, [error]);
            },
        ]);
    };

    const api = freeze({
        invoke,
        event: freeze({
            listen: (name, handler) => addListener(name, handler, false),
            once: (name, handler) => addListener(name, handler, true),
            unlisten,
        }),
        dialog: helpers("dialog", [
            ["open", "open"],
            ["save", "save"],
            ["message", "message"],
            ["ask", "ask"],
        ]),
        fs: helpers("fs", [
            ["readFile", "read_file"],
            ["readTextFile", "read_text_file"],
            ["writeTextFile", "write_text_file"],
            ["exists", "exists"],
            ["mkdir", "mkdir"],
        ]),
        notification: helpers("notification", [
            ["notify", "notify"],
            ["requestPermission", "request_permission"],
            ["isPermissionGranted", "is_permission_granted"],
        ]),
        clipboard: helpers("clipboard-manager", [
            ["writeText", "write_text"],
            ["readText", "read_text"],
        ]),
        shell: helpers("shell", [["open", "open"]]),
        process: helpers("process", [
            ["exit", "exit"],
            ["restart", "restart"],
        ]),
        updater: freeze({
            check: command("updater", "check"),
            downloadAndInstall,
        }),
        deepLink: helpers("deep-link", [["getCurrent", "get_current"]]),
        windowState: helpers("window-state", [
            ["restoreState", "restore_state"],
            ["saveWindowState", "save_window_state"],
        ]),
        globalShortcut,
        autostart: helpers("autostart", [
            ["enable", "enable"],
            ["disable", "disable"],
            ["isEnabled", "is_enabled"],
        ]),
        log: helpers("log", [["log", "log"]]),
        __emit: emit,
    });

    defineProperty(window, "__TESSALUNE__", {
        value: api,
        writable: false,
        enumerable: false,
        configurable: false,
    });
})();
