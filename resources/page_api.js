// The page API: window.__TESSALUNE__, injected at document start into the main window's top
// frame (page world). Calls go over a private channel to the bridge world, which passes them
// through the hidden isolation frame (allowlist and encryption) to native code; replies and
// events come back over the same channel, which no other script of the page holds. See
// docs/page-channel.md.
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
    const removeEventListener = EventTarget.prototype.removeEventListener;
    const dispatchEvent = EventTarget.prototype.dispatchEvent;
    const EventTargetCtor = EventTarget;
    const CustomEventCtor = CustomEvent;
    const FocusEventCtor = FocusEvent;
    const DOMExceptionCtor = DOMException;
    const documentObject = document;
    const getPrototypeOf = Object.getPrototypeOf;
    // The accessor `name` as defined on `proto` or the nearest prototype above it.
    const accessor = (proto, name) => {
        for (let object = proto; object !== null; object = getPrototypeOf(object)) {
            const descriptor = getOwnPropertyDescriptor(object, name);
            if (descriptor !== undefined) {
                return descriptor;
            }
        }
        throw new TypeError("no accessor " + name);
    };
    const getter = (proto, name) => accessor(proto, name).get;
    const getDetail = getter(CustomEvent.prototype, "detail");
    const getRelatedTarget = getter(FocusEvent.prototype, "relatedTarget");
    const preventDefault = Event.prototype.preventDefault;
    const stopImmediatePropagation = Event.prototype.stopImmediatePropagation;
    const reportError = typeof window.reportError === "function" ? window.reportError : null;
    const consoleError = console.error;
    const hasOwn = Object.prototype.hasOwnProperty;
    const queueMicrotaskFn = window.queueMicrotask;
    const Uint8ArrayCtor = Uint8Array;
    const ArrayCtor = Array;
    const typedArrayLength = getter(Uint8Array.prototype, "length");
    const bufferByteLength = getter(ArrayBuffer.prototype, "byteLength");
    // True for an ArrayBuffer, by its internal slot rather than anything a page script can fake.
    const isArrayBuffer = (value) => {
        try {
            apply(bufferByteLength, value, []);
            return true;
        } catch (_) {
            return false;
        }
    };

    // Null-prototype records and explicit counters instead of Map/Array, whose prototype
    // methods and index setters the page could redefine.
    const pending = create(null); // callback id -> {resolve, reject, error}
    const listeners = create(null); // event name -> {listener id -> {handler, once}}
    const shortcutHandlers = create(null); // accelerator text as registered -> handler
    const queue = create(null); // payloads waiting for the channel
    let queueHead = 0;
    let queueTail = 0;
    let nextListenerId = 1;
    // The event target shared with the bridge (see the hand-over below).
    let channel = null;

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

    // A dictionary without a prototype, so that building an event reads nothing a page script
    // could have defined on Object.prototype.
    const record = (key, value, cancelable) => {
        const init = create(null);
        init[key] = value;
        init.cancelable = cancelable;
        return init;
    };

    // Sends one payload to the bridge, which takes it by cancelling the event, synchronously. A
    // payload it did not take (its arguments cannot be cloned into the bridge's world) rejects
    // its own call.
    const send = (payload) => {
        let taken = false;
        let failure = null;
        try {
            taken = !apply(dispatchEvent, channel, [new CustomEventCtor("call", record("detail", payload, true))]);
        } catch (error) {
            failure = error;
        }
        if (!taken) {
            const call = pending[payload.callback];
            if (call !== undefined) {
                delete pending[payload.callback];
                call.reject(failure ?? new DOMExceptionCtor("The call's arguments cannot be cloned", "DataCloneError"));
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
            if (channel !== null) {
                send(payload);
            } else {
                queue[queueTail] = payload;
                queueTail += 1;
            }
        });

    // A byte sequence as the array of numbers 0 to 255 that the value is. Allocated at its full
    // length and filled in order: in this engine about half the time of growing it element by
    // element (0.5 s against 1.1 s for 16 Mi elements).
    const byteArray = (buffer) => {
        const view = new Uint8ArrayCtor(buffer);
        const length = apply(typedArrayLength, view, []);
        const array = new ArrayCtor(length);
        for (let i = 0; i < length; i += 1) {
            array[i] = view[i];
        }
        return array;
    };

    // Settles the call a reply names. `bytes`, when present, is the value of a successful reply
    // whose text carries null in its place.
    const settle = (text, bytes) => {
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
            call.resolve(bytes === undefined ? reply.value : byteArray(bytes));
        } else {
            call.reject(reply.value);
        }
    };

    // Listeners, by event name; `emit` is reachable only from the channel.
    let emit = null;

    // A reply from the bridge: its text, or {text, bytes: ArrayBuffer}.
    const handleReply = (detail) => {
        if (typeof detail === "string") {
            settle(detail, undefined);
        } else if (detail !== null && typeof detail === "object" && apply(hasOwn, detail, ["text"])) {
            const bytes = apply(hasOwn, detail, ["bytes"]) ? detail.bytes : undefined;
            if (typeof detail.text === "string" && isArrayBuffer(bytes)) {
                settle(detail.text, bytes);
            }
        }
    };

    // An event from native code: {event, payload}.
    const handleEvent = (detail) => {
        if (detail !== null && typeof detail === "object" && apply(hasOwn, detail, ["event"])) {
            emit(detail.event, apply(hasOwn, detail, ["payload"]) ? detail.payload : undefined);
        }
    };

    // No page code may run inside a dispatch on the channel: while a listener runs, the engine
    // shows the event being dispatched as `window.event`, and its target is the channel. So the
    // listeners only take the detail, through the getter captured above, and handle it in a
    // microtask, once the dispatch is over. Settling a call can run page code (a `then` getter on
    // Object.prototype), and emitting runs the page's handlers.
    const later = (task) => apply(queueMicrotaskFn, window, [task]);
    const onReply = (event) => {
        const detail = apply(getDetail, event, []);
        later(() => handleReply(detail));
    };
    const onEvent = (event) => {
        const detail = apply(getDetail, event, []);
        later(() => handleEvent(detail));
    };

    // The hand-over of the channel, at document start, before any page script exists. Each of
    // this script and the bridge offers an event target of its own in a cancelable "hello" on
    // the document; the one that runs second finds the first listening, which takes the target
    // and cancels the event. The first then stops listening, so nothing a page script
    // dispatches later is taken, and nothing replaces the channel.
    const HELLO = "tessalune:channel";
    const attach = (target) => {
        channel = target;
        apply(addEventListener, channel, ["reply", onReply]);
        apply(addEventListener, channel, ["event", onEvent]);
        flush();
    };
    const offer = new EventTargetCtor();
    const hello = new FocusEventCtor(HELLO, record("relatedTarget", offer, true));
    if (!apply(dispatchEvent, documentObject, [hello])) {
        attach(offer);
    } else {
        const onHello = (event) => {
            const target = apply(getRelatedTarget, event, []);
            if (channel !== null || target === null) {
                return;
            }
            apply(preventDefault, event, []);
            apply(stopImmediatePropagation, event, []);
            apply(removeEventListener, documentObject, [HELLO, onHello, true]);
            attach(target);
        };
        apply(addEventListener, documentObject, [HELLO, onHello, true]);
    }

    // Clipboard reads. The engine asks the shell about each web clipboard read without saying
    // which frame reads, so a read of this document's announces itself over the channel just
    // before it starts, and the shell lets only an announced read through: a frame of another
    // origin, which has neither this realm's functions nor the channel, is refused.
    const EventCtor = Event;
    const clipboardProto = typeof Clipboard === "function" ? Clipboard.prototype : null;
    for (const name of ["read", "readText"]) {
        const original = clipboardProto !== null ? getOwnPropertyDescriptor(clipboardProto, name) : undefined;
        if (original === undefined || typeof original.value !== "function") {
            continue;
        }
        const read = original.value;
        defineProperty(clipboardProto, name, {
            ...original,
            value: {
                [name](...args) {
                    if (channel !== null) {
                        apply(dispatchEvent, channel, [new EventCtor("clipboard-read")]);
                    }
                    return apply(read, this, args);
                },
            }[name],
        });
    }

    // Notifications. The front end holds the permission from the start, so asking again resolves
    // "granted" at once, with or without a user gesture. The engine would refuse a request made
    // without one, and cannot say which frame a request comes from: the shell refuses every
    // request that reaches it, and the engine would then remember the front end as refused.
    const NotificationCtor = typeof Notification === "function" ? Notification : null;
    if (NotificationCtor !== null && typeof NotificationCtor.requestPermission === "function") {
        const requestPermission = NotificationCtor.requestPermission;
        defineProperty(NotificationCtor, "requestPermission", {
            value: {
                requestPermission(...args) {
                    // Read at the call: the engine's static attribute has no getter to capture.
                    const current = NotificationCtor.permission;
                    if (current !== "granted") {
                        return apply(requestPermission, NotificationCtor, args);
                    }
                    const callback = args[0];
                    if (typeof callback === "function") {
                        later(() => callback(current));
                    }
                    return apply(promiseResolve, PromiseCtor, [current]);
                },
            }.requestPermission,
            writable: true,
            configurable: true,
            enumerable: false,
        });
    }

    // The events of the notification buttons can arrive before the front end listens: a reply
    // typed while no front end was loaded is delivered as the next one loads, before its scripts
    // have run. Such an event that finds no listener waits here, in order, for the first
    // listener of its name, so nothing the user typed is lost.
    const HELD_EVENTS = create(null);
    HELD_EVENTS["tessalune:notification-reply"] = true;
    HELD_EVENTS["tessalune:notification-mark-read"] = true;
    HELD_EVENTS["tessalune:notification-open"] = true;
    const unheard = create(null); // event name -> {index -> payload}
    const unheardCount = create(null); // event name -> how many wait

    // Events: delivered over the channel by the bridge.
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
        const waiting = unheard[key];
        if (waiting !== undefined) {
            const count = unheardCount[key];
            delete unheard[key];
            delete unheardCount[key];
            later(() => {
                for (let i = 0; i < count; i += 1) {
                    emit(key, waiting[i]);
                }
            });
        }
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

    emit = (name, payload) => {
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
        const hold = () => {
            if (HELD_EVENTS[key] !== true) {
                return;
            }
            if (unheard[key] === undefined) {
                unheard[key] = create(null);
                unheardCount[key] = 0;
            }
            unheard[key][unheardCount[key]] = payload;
            unheardCount[key] += 1;
        };
        const byId = listeners[key];
        if (byId === undefined) {
            hold();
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
        if (count === 0) {
            hold();
            return;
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
    });

    defineProperty(window, "__TESSALUNE__", {
        value: api,
        writable: false,
        enumerable: false,
        configurable: false,
    });
})();
