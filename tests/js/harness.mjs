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

// Listeners belong to the target, not to a script world: both worlds' event classes share this
// registry, as the page API and the bridge share the DOM.
const registry = new WeakMap(); // target -> [{type, listener, once, capture}]

const capturing = (options) => (typeof options === "object" && options !== null ? options.capture === true : options === true);

// The page worlds by their Function.prototype: while a listener made in a page world runs, that
// world's `window.event` is the event being dispatched, as in the engine.
const pageWorlds = new Map(); // Function.prototype -> the world's global object

// Runs the listeners of `target` for `type` in registration order; stopImmediatePropagation
// ends it. `event` may be a bare object for events whose fields nobody reads.
const fire = (target, type, event = {}) => {
    const entries = registry.get(target) ?? [];
    for (const entry of [...entries]) {
        if (event.stopped) {
            break;
        }
        if (entry.type === type && entries.includes(entry)) {
            if (entry.once) {
                entries.splice(entries.indexOf(entry), 1);
            }
            const world = pageWorlds.get(Object.getPrototypeOf(entry.listener));
            const saved = world?.event;
            if (world !== undefined) {
                world.event = event;
            }
            try {
                entry.listener(event);
            } finally {
                if (world !== undefined) {
                    world.event = saved;
                }
            }
        }
    }
    return event;
};

class Event {
    #type;
    #cancelable;
    #canceled = false;
    stopped = false;
    constructor(type = "", init = {}) {
        this.#type = String(type);
        // The engine reads every member of the init dictionary, in this order, inherited or not.
        void init?.bubbles;
        this.#cancelable = init?.cancelable === true;
        void init?.composed;
    }
    get type() {
        return this.#type;
    }
    get defaultPrevented() {
        return this.#canceled;
    }
    preventDefault() {
        if (this.#cancelable) {
            this.#canceled = true;
        }
    }
    stopImmediatePropagation() {
        this.stopped = true;
    }
}

// Every read of `detail` here comes from the other script world, where the engine hands over
// an object as a structured clone, and one that cannot be cloned as null.
class CustomEvent extends Event {
    #detail;
    constructor(type, init = {}) {
        super(type, init);
        this.#detail = init?.detail ?? null;
    }
    get detail() {
        const detail = this.#detail;
        if (detail === null || (typeof detail !== "object" && typeof detail !== "function")) {
            return detail;
        }
        try {
            return structuredClone(detail);
        } catch (_) {
            return null;
        }
    }
}

class FocusEvent extends Event {
    #relatedTarget;
    constructor(type, init = {}) {
        super(type, init);
        this.#relatedTarget = init?.relatedTarget ?? null;
    }
    get relatedTarget() {
        return this.#relatedTarget;
    }
}

// The other world reads an event through its own wrapper, whose prototypes a page script
// cannot reach.
const detailOf = (event) => Reflect.apply(Object.getOwnPropertyDescriptor(CustomEvent.prototype, "detail").get, event, []);
const relatedTargetOf = (event) =>
    Reflect.apply(Object.getOwnPropertyDescriptor(FocusEvent.prototype, "relatedTarget").get, event, []);

// A window-level message event with its source.
class MessageEvent extends Event {
    #data;
    #source;
    #origin;
    constructor(data, source, origin) {
        super("message");
        this.#data = data;
        this.#source = source;
        this.#origin = origin;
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
}

// An EventTarget class for one script world; what a page script patches on its prototype stays
// in that world.
const makeEventTarget = () =>
    class EventTarget {
        addEventListener(type, listener, options) {
            if (!registry.has(this)) {
                registry.set(this, []);
            }
            const once = typeof options === "object" && options?.once === true;
            registry.get(this).push({ type: String(type), listener, once, capture: capturing(options) });
        }
        removeEventListener(type, listener, options) {
            const entries = registry.get(this) ?? [];
            const index = entries.findIndex(
                (entry) => entry.type === String(type) && entry.listener === listener && entry.capture === capturing(options),
            );
            if (index >= 0) {
                entries.splice(index, 1);
            }
        }
        dispatchEvent(event) {
            fire(this, event.type, event);
            return !event.defaultPrevented;
        }
    };

// The test's own script world, which plays the other end of the channel.
const OwnEventTarget = makeEventTarget();

const HELLO = "tessalune:channel";

// The page API's end of the channel as the test plays it: `call(payload)` dispatches a call
// (true when the bridge took it) and `received` records replies and events the way the page
// API reads them: {reply}, {reply, bytes} or {event, payload}.
const pageEnd = (target) => {
    const end = {
        received: [],
        call: (payload) => !target.dispatchEvent(new CustomEvent("call", { detail: payload, cancelable: true })),
    };
    target.addEventListener("reply", (event) => {
        const detail = event.detail;
        end.received.push(typeof detail === "string" ? { reply: detail } : { reply: detail.text, bytes: detail.bytes });
    });
    target.addEventListener("event", (event) => end.received.push(event.detail));
    return end;
};

// The bridge's end as the test plays it: it takes every call it can read (cancelling it) into
// `received`, and answers with `tell`, `reply` and `emit`.
const bridgeEnd = (target) => {
    const end = { received: [] };
    target.addEventListener("call", (event) => {
        const detail = detailOf(event);
        if (detail !== null) {
            event.preventDefault();
            end.received.push(detail);
        }
    });
    end.tell = (type, detail) => target.dispatchEvent(new CustomEvent(type, { detail }));
    end.reply = ({ callback, error }, ok, value) => end.tell("reply", JSON.stringify({ callback, error, ok, value }));
    end.emit = (event, payload) => end.tell("event", { event, payload });
    return end;
};

// The main window's top frame with the page API loaded at document start. `page.handshake()`
// plays the bridge running after it: it offers its channel in a hello on the document and
// returns its end, which records the calls the page API sends. With `bridgeFirst`, the bridge
// runs first and takes the page API's offer; `page.bridge` is then its end.
export const makePage = ({ bridgeFirst = false } = {}) => {
    const EventTarget = makeEventTarget();
    // The page's own classes, so that what it patches stays in this page.
    class PageEvent extends Event {}
    class PageCustomEvent extends CustomEvent {}
    class PageFocusEvent extends FocusEvent {}
    class PageMessageEvent extends MessageEvent {}
    class Crypto {
        getRandomValues(array) {
            return globalThis.crypto.getRandomValues(array);
        }
    }
    const document = new EventTarget();
    const page = {
        errors: [],
        document,
        fire,
        // A message event on the window, as posted by `source`.
        message(data, source) {
            return fire(page.window, "message", new PageMessageEvent(structuredClone(data), source, MAIN_ORIGIN));
        },
        // A hello on the document, as the bridge (or anyone) dispatches it; `end.taken` tells
        // whether the page API took the target.
        handshake(target = new OwnEventTarget()) {
            const end = bridgeEnd(target);
            const hello = new FocusEvent(HELLO, { cancelable: true, relatedTarget: target });
            end.taken = !OwnEventTarget.prototype.dispatchEvent.call(document, hello);
            return end;
        },
        get api() {
            return page.window.__TESSALUNE__;
        },
    };
    if (bridgeFirst) {
        const onHello = (event) => {
            Event.prototype.preventDefault.call(event);
            OwnEventTarget.prototype.removeEventListener.call(document, HELLO, onHello, true);
            page.bridge = bridgeEnd(relatedTargetOf(event));
        };
        document.addEventListener(HELLO, onHello, true);
    }
    const context = vm.createContext({
        location: { protocol: "http:", origin: MAIN_ORIGIN },
        console,
        crypto: new Crypto(),
        document,
        reportError: (error) => page.errors.push(error),
        Crypto,
        CustomEvent: PageCustomEvent,
        DOMException,
        Event: PageEvent,
        EventTarget,
        FocusEvent: PageFocusEvent,
        MessageEvent: PageMessageEvent,
        queueMicrotask,
    });
    context.window = context;
    Object.setPrototypeOf(context, EventTarget.prototype);
    pageWorlds.set(vm.runInContext("Function.prototype", context), context);
    // Seen from inside, `window` is the context's global proxy, which is what events carry.
    page.window = vm.runInContext("window", context);
    page.run = (code) => vm.runInContext(code, context);
    vm.runInContext(readResource("page_api.js"), context);
    return page;
};

// The bridge world of the top frame over a small DOM: the document, the iframes it inserts
// (each with its own window), mutation observers and the native handler, which answers with
// `answer(message)` (a reply text, or null for a refusal).
// With `pageFirst`, the page API runs first and takes the bridge's offer; otherwise it runs
// after the bridge and offers its own. Either way `bridge.call(payload)` plays the page API
// sending a call (true when the bridge took it) and `bridge.received` records what the bridge
// sends back: {reply}, {reply, bytes} or {event, payload}.
export const makeBridge = ({ readyState = "complete", protocol = "http:", answer = () => null, pageFirst = false } = {}) => {
    const EventTarget = makeEventTarget();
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
    // Whether `node` is `ancestor` or lies below it.
    const within = (node, ancestor) => {
        for (let at = node; at !== null; at = at.parent) {
            if (at === ancestor) {
                return true;
            }
        }
        return false;
    };
    // Runs the observers that watch `target` for this kind of change (a child-list change is
    // one of `target`'s own children), as the browser would at the next microtask checkpoint.
    const mutated = (target, kind) => {
        for (const observer of observers) {
            const watched = observer.targets.some(
                ({ target: watchedTarget, options }) =>
                    (kind === "attributes" && options.attributes && watchedTarget === target) ||
                    (kind === "childList" &&
                        options.childList &&
                        (watchedTarget === target || (options.subtree && within(target, watchedTarget)))),
            );
            if (watched) {
                observer.callback([]);
            }
        }
    };
    class Node extends EventTarget {
        parent = null;
        children = [];
        get parentNode() {
            return this.parent;
        }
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
    // The document holds <html>, which holds <body>; `body` is null once that is taken out.
    const bodyElement = new Element();
    class Document extends Node {
        documentElement = new Element();
        get body() {
            return bodyElement.parent === this.documentElement ? bodyElement : null;
        }
        get readyState() {
            return bridge.readyState;
        }
        createElement(name) {
            return name === "iframe" ? new HTMLIFrameElement() : new Element();
        }
    }
    const document = new Document();
    document.appendChild(document.documentElement);
    document.documentElement.appendChild(bodyElement);

    const bridge = {
        readyState,
        document,
        timers: [],
        // Runs the timers set so far, as their time comes.
        runTimers() {
            for (const { fn } of bridge.timers.splice(0)) {
                fn();
            }
        },
        forwarded: [],
        posted: [],
        errors: [],
        fire,
        mutated,
        // The isolation frames in the document, wherever they are.
        get frames() {
            const found = [];
            const visit = (node) => {
                for (const child of node.children) {
                    if (child instanceof HTMLIFrameElement) {
                        found.push(child);
                    }
                    visit(child);
                }
            };
            visit(document);
            return found;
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
    let channel = null;
    if (pageFirst) {
        const onHello = (event) => {
            event.preventDefault();
            document.removeEventListener(HELLO, onHello, true);
            channel = pageEnd(event.relatedTarget);
        };
        document.addEventListener(HELLO, onHello, true);
    }
    const context = vm.createContext({
        location: { protocol, origin: MAIN_ORIGIN, href: MAIN_ORIGIN + "/chat" },
        atob,
        console: { error: (...args) => bridge.errors.push(args) },
        document,
        setTimeout: (fn, ms) => bridge.timers.push({ fn, ms }),
        CustomEvent,
        EventTarget,
        FocusEvent,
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
    bridge.window = vm.runInContext("window", context);
    bridge.context = context;
    vm.runInContext(readResource("bridge_world.js").replaceAll("__TESSALUNE_ISOLATION_SCHEME__", ISOLATION_SCHEME), context);
    if (!pageFirst) {
        const target = new EventTarget();
        const taken = !document.dispatchEvent(new FocusEvent(HELLO, { cancelable: true, relatedTarget: target }));
        channel = taken ? pageEnd(target) : null;
    }
    if (channel !== null) {
        bridge.received = channel.received;
        bridge.call = channel.call;
    }
    // A later hello, as a page script could dispatch it: true when the bridge took its target.
    bridge.hello = () => !document.dispatchEvent(new FocusEvent(HELLO, { cancelable: true, relatedTarget: new EventTarget() }));
    return bridge;
};
