// Loads the page-side scripts from resources/ into vm contexts with just enough of a DOM.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const resources = fileURLToPath(new URL("../../resources/", import.meta.url));

export const ISOLATION_SCHEME = "isolation-00000000-1111-4222-8333-444444444444";
export const MAIN_ORIGIN = "http://localhost:3000";
export const READY_SIGNAL = "__SHELL_ISOLATION_READY__";

export const readResource = (name) => readFileSync(resources + name, "utf8");

// The inline script texts of the isolation page: [frame script, hook script].
export const isolationScripts = () => {
    const page = readResource("isolation/index.html");
    return [...page.matchAll(/<script[^>]*>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
};

// Resolves once `condition()` holds, polling between macrotasks.
export const waitFor = async (condition, what = "condition") => {
    for (let i = 0; i < 2000; i += 1) {
        if (condition()) {
            return;
        }
        await new Promise((resolve) => setImmediate(resolve));
    }
    throw new Error("timed out waiting for " + what);
};

// The isolation frame: both inline scripts (or only the frame script) in one context whose
// meta element carries the attribute values the shell would render into the page.
export const makeIsolationFrame = ({ keyBase64, origin = MAIN_ORIGIN, withHook = true }) => {
    const page = readResource("isolation/index.html")
        .replace("__TESSALUNE_ORIGIN__", origin)
        .replace("__TESSALUNE_KEY__", keyBase64);
    const tag = page.match(/<meta name="tessalune-isolation"[^>]*>/)[0];
    const attributes = new Map([...tag.matchAll(/([\w-]+)="([^"]*)"/g)].map((m) => [m[1], m[2]]));
    const meta = {
        getAttribute: (name) => attributes.get(name) ?? null,
        removeAttribute: (name) => attributes.delete(name),
    };
    const listeners = { message: [], load: [] };
    const parent = { postMessage: (data, target) => frame.posted.push({ data: structuredClone(data), target }) };
    const frame = {
        parent,
        posted: [],
        warnings: [],
        errors: [],
        timers: [],
        meta: attributes,
        // Delivers a message as the browser would: a structured clone, with the sender's origin
        // and window.
        receive: (data, from = origin, source = parent) => {
            for (const listener of listeners.message) {
                listener({ origin: from, source, data: structuredClone(data) });
            }
        },
        load: () => listeners.load.forEach((listener) => listener({})),
        runTimer: () => frame.timers.shift().fn(),
    };
    const context = vm.createContext({
        document: { querySelector: (selector) => (selector === 'meta[name="tessalune-isolation"]' ? meta : null) },
        parent,
        console: {
            warn: (...args) => frame.warnings.push(args),
            error: (...args) => frame.errors.push(args),
        },
        crypto: globalThis.crypto,
        atob,
        TextEncoder,
        setTimeout: (fn, ms) => frame.timers.push({ fn, ms }),
        addEventListener: (type, listener) => listeners[type].push(listener),
    });
    context.window = context;
    const [frameScript, hookScript] = isolationScripts();
    vm.runInContext(frameScript, context);
    if (withHook) {
        vm.runInContext(hookScript, context);
    }
    frame.context = context;
    return frame;
};

// A message port pair that delivers synchronously, cloning like the browser (so a function
// throws DataCloneError). Setting onmessage starts delivery, as it does in browsers.
export class MessagePort {
    #peer = null;
    #handler = null;
    #queue = [];
    static pair() {
        const a = new this();
        const b = new this();
        a.#peer = b;
        b.#peer = a;
        return [a, b];
    }
    postMessage(data) {
        const clone = structuredClone(data);
        const peer = this.#peer;
        if (peer.#handler === null) {
            peer.#queue.push(clone);
        } else {
            peer.#handler(new peer.constructor.Event(clone, null, ""));
        }
    }
    get onmessage() {
        return this.#handler;
    }
    set onmessage(handler) {
        this.#handler = handler;
        for (const data of this.#queue.splice(0)) {
            handler(new this.constructor.Event(data, null, ""));
        }
    }
}

export class MessageChannel {
    constructor() {
        [this.port1, this.port2] = MessagePort.pair();
    }
}

class Event {
    stopped = false;
    stopImmediatePropagation() {
        this.stopped = true;
    }
}

// A window-level message event with its source and transferred ports.
class MessageEvent extends Event {
    #data;
    #source;
    #origin;
    #ports;
    constructor(data, source, origin, ports = []) {
        super();
        this.#data = data;
        this.#source = source;
        this.#origin = origin;
        this.#ports = Object.freeze([...ports]);
    }
    get data() {
        return this.#data;
    }
    get source() {
        return this.#source;
    }
    get origin() {
        return this.#origin;
    }
    get ports() {
        return this.#ports;
    }
}

// The events a port of this class receives.
MessagePort.Event = MessageEvent;
const dataOf = (event) => Reflect.apply(Object.getOwnPropertyDescriptor(MessageEvent.prototype, "data").get, event, []);

// Listeners by target, dispatched in registration order; stopImmediatePropagation ends it.
const makeEvents = () => {
    const listeners = new Map(); // target -> [{type, listener, once}]
    class EventTarget {
        addEventListener(type, listener, options) {
            if (!listeners.has(this)) {
                listeners.set(this, []);
            }
            listeners.get(this).push({ type, listener, once: typeof options === "object" && options?.once === true });
        }
    }
    const fire = (target, type, event = {}) => {
        const entries = listeners.get(target) ?? [];
        for (const entry of [...entries]) {
            if (event.stopped) {
                break;
            }
            if (entry.type === type) {
                if (entry.once) {
                    entries.splice(entries.indexOf(entry), 1);
                }
                entry.listener(event);
            }
        }
        return event;
    };
    return { EventTarget, fire, listeners };
};

// The main window's top frame with the page API loaded at document start. `page.handshake()`
// plays the bridge handing over its port and returns the bridge's end, which records what the
// page API sends.
export const makePage = () => {
    const { EventTarget, fire, listeners } = makeEvents();
    // The page's own classes, so that what it patches stays in this page.
    class PageMessageEvent extends MessageEvent {}
    class PageMessagePort extends MessagePort {
        static Event = PageMessageEvent;
    }
    class Crypto {
        getRandomValues(array) {
            return globalThis.crypto.getRandomValues(array);
        }
    }
    const page = {
        errors: [],
        listeners,
        fire,
        // A message event on the window, as posted by `source` (with ports transferred).
        message(data, source, ports = []) {
            return fire(page.window, "message", new PageMessageEvent(structuredClone(data), source, MAIN_ORIGIN, ports));
        },
        // The ports are the page's own MessagePort, so what the page patches applies to them;
        // the bridge's side posts with the original method.
        handshake(source = page.window) {
            const [port1, port2] = PageMessagePort.pair();
            const post = (data) => MessagePort.prototype.postMessage.call(port1, data);
            const bridge = { received: [], port: { postMessage: post } };
            port1.onmessage = (event) => bridge.received.push(dataOf(event));
            bridge.event = page.message({ __tessaluneChannel: true }, source, [port2]);
            bridge.reply = ({ callback, error }, ok, value) =>
                post({ reply: JSON.stringify({ callback, error, ok, value }) });
            bridge.emit = (event, payload) => post({ event, payload });
            return bridge;
        },
        get api() {
            return page.window.__TESSALUNE__;
        },
    };
    const context = vm.createContext({
        location: { protocol: "http:", origin: MAIN_ORIGIN },
        console,
        crypto: new Crypto(),
        reportError: (error) => page.errors.push(error),
        Crypto,
        Event,
        EventTarget,
        MessageEvent: PageMessageEvent,
        MessagePort: PageMessagePort,
    });
    context.window = context;
    Object.setPrototypeOf(context, EventTarget.prototype);
    // Seen from inside, `window` is the context's global proxy, which is what events carry.
    page.window = vm.runInContext("window", context);
    page.run = (code) => vm.runInContext(code, context);
    vm.runInContext(readResource("page_api.js"), context);
    return page;
};

// The bridge world of the top frame over a small DOM: the document, the iframes it inserts
// (each with its own window), mutation observers and the native handler, which answers with
// `answer(message)` (a reply text, or null for a refusal).
export const makeBridge = ({ readyState = "complete", protocol = "http:", answer = () => null } = {}) => {
    const { EventTarget, fire } = makeEvents();
    const observers = [];
    class MutationObserver {
        targets = [];
        constructor(callback) {
            this.callback = callback;
            observers.push(this);
        }
        observe(target, options) {
            this.targets.push({ target, options });
        }
        disconnect() {
            this.targets = [];
        }
    }
    // Runs the observers that watch `target` for this kind of change, as the browser would at
    // the next microtask checkpoint.
    const mutated = (target, kind) => {
        for (const observer of observers) {
            const watched = observer.targets.some(
                ({ target: watchedTarget, options }) =>
                    (kind === "attributes" && options.attributes && watchedTarget === target) ||
                    (kind === "childList" && options.childList && options.subtree),
            );
            if (watched) {
                observer.callback([]);
            }
        }
    };
    class Node extends EventTarget {
        parent = null;
        children = [];
        appendChild(child) {
            child.parent?.removeChild(child, { silent: true });
            this.children.push(child);
            child.parent = this;
            child.attached?.();
            return child;
        }
        removeChild(child) {
            this.children.splice(this.children.indexOf(child), 1);
            child.parent = null;
            return child;
        }
        remove() {
            this.parent?.removeChild(this);
        }
        get isConnected() {
            let node = this;
            while (node.parent !== null) {
                node = node.parent;
            }
            return node === document;
        }
    }
    class Element extends Node {
        attributes = new Map();
        style = {
            properties: new Map(),
            setProperty(name, value, priority = "") {
                this.properties.set(name, { value, priority });
            },
        };
        setAttribute(name, value) {
            this.attributes.set(name, String(value));
        }
    }
    let windows = 0;
    class HTMLIFrameElement extends Element {
        contentWindow = null;
        set src(value) {
            this.attributes.set("src", value);
        }
        get src() {
            return this.attributes.get("src");
        }
        attached() {
            windows += 1;
            this.contentWindow = {
                id: windows,
                posted: [],
                postMessage(data, target) {
                    this.posted.push({ data: structuredClone(data), target });
                },
            };
        }
    }
    class Document extends Node {
        body = new Element();
        documentElement = null;
        get readyState() {
            return bridge.readyState;
        }
        createElement(name) {
            return name === "iframe" ? new HTMLIFrameElement() : new Element();
        }
    }
    const document = new Document();
    document.appendChild(document.body);

    const bridge = {
        readyState,
        document,
        forwarded: [],
        posted: [],
        errors: [],
        fire,
        mutated,
        get frames() {
            return document.body.children.filter((child) => child instanceof HTMLIFrameElement);
        },
        get frame() {
            return bridge.frames[0] ?? null;
        },
        // A message from a window, as the browser delivers it to the top window.
        message(data, source, origin = ISOLATION_SCHEME + "://localhost") {
            fire(bridge.window, "message", new MessageEvent(structuredClone(data), source, origin));
        },
        // The current frame's isolation page loaded and signalled ready.
        ready(frame = bridge.frame) {
            fire(frame, "load");
            bridge.message(READY_SIGNAL, frame.contentWindow);
        },
    };
    const context = vm.createContext({
        location: { protocol, origin: MAIN_ORIGIN, href: MAIN_ORIGIN + "/chat" },
        atob,
        console: { error: (...args) => bridge.errors.push(args) },
        document,
        MessageChannel,
        MutationObserver,
        webkit: {
            messageHandlers: {
                tessalune: {
                    postMessage: (body) => {
                        bridge.forwarded.push(structuredClone(body));
                        return Promise.resolve(answer(body.message));
                    },
                },
            },
        },
    });
    context.window = context;
    Object.setPrototypeOf(context, EventTarget.prototype);
    context.postMessage = (data, target, transfer) => bridge.posted.push({ data: structuredClone(data), target, transfer });
    bridge.window = vm.runInContext("window", context);
    bridge.context = context;
    vm.runInContext(readResource("bridge_world.js").replaceAll("__TESSALUNE_ISOLATION_SCHEME__", ISOLATION_SCHEME), context);
    // The page API's end of the port, as the handshake handed it over.
    const handshake = bridge.posted.find(({ data }) => data?.__tessaluneChannel === true);
    if (handshake !== undefined) {
        bridge.port = handshake.transfer[0];
        bridge.received = [];
        bridge.port.onmessage = ({ data }) => bridge.received.push(data);
        bridge.call = (payload) => bridge.port.postMessage(payload);
    }
    return bridge;
};
