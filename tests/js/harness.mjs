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
    const frame = {
        posted: [],
        warnings: [],
        errors: [],
        timers: [],
        meta: attributes,
        // Delivers a message as the browser would: a structured clone, with the sender's origin.
        receive: (data, from = origin) => {
            for (const listener of listeners.message) {
                listener({ origin: from, data: structuredClone(data) });
            }
        },
        load: () => listeners.load.forEach((listener) => listener({})),
        runTimer: () => frame.timers.shift().fn(),
    };
    const context = vm.createContext({
        document: { querySelector: (selector) => (selector === 'meta[name="tessalune-isolation"]' ? meta : null) },
        parent: { postMessage: (data, target) => frame.posted.push({ data: structuredClone(data), target }) },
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

// The main window's top frame with the page API loaded at document start.
export const makePage = ({ readyState = "loading", protocol = "http:" } = {}) => {
    const listeners = new Map(); // target -> [{type, listener, once}]
    class EventTarget {
        addEventListener(type, listener, options) {
            if (!listeners.has(this)) {
                listeners.set(this, []);
            }
            listeners.get(this).push({ type, listener, once: typeof options === "object" && options?.once === true });
        }
    }
    class Node extends EventTarget {
        children = [];
        appendChild(child) {
            this.children.push(child);
            child.attach?.();
            return child;
        }
    }
    class Element extends Node {
        attributes = new Map();
        setAttribute(name, value) {
            this.attributes.set(name, String(value));
        }
    }
    class CSSStyleDeclaration {
        properties = new Map();
        setProperty(name, value, priority = "") {
            this.properties.set(name, { value, priority });
        }
    }
    class HTMLElement extends Element {
        #style = new CSSStyleDeclaration();
        get style() {
            return this.#style;
        }
    }
    class HTMLIFrameElement extends HTMLElement {
        #window = null;
        attach() {
            this.#window = {
                posted: [],
                postMessage(data, target) {
                    this.posted.push({ data: structuredClone(data), target });
                },
            };
        }
        get contentWindow() {
            return this.#window;
        }
    }
    class Document extends Node {
        #body = new HTMLElement();
        get body() {
            return this.#body;
        }
        get readyState() {
            return page.readyState;
        }
        get documentElement() {
            return null;
        }
        createElement(name) {
            return name === "iframe" ? new HTMLIFrameElement() : new HTMLElement();
        }
    }
    class MessageEvent {
        #data;
        #source;
        constructor(data, source) {
            this.#data = data;
            this.#source = source;
        }
        get data() {
            return this.#data;
        }
        get source() {
            return this.#source;
        }
    }
    class Crypto {
        getRandomValues(array) {
            return globalThis.crypto.getRandomValues(array);
        }
    }

    const document = new Document();
    const page = {
        readyState,
        document,
        errors: [],
        fire(target, type, event = {}) {
            const entries = listeners.get(target) ?? [];
            for (const entry of [...entries]) {
                if (entry.type === type) {
                    if (entry.once) {
                        entries.splice(entries.indexOf(entry), 1);
                    }
                    entry.listener(event);
                }
            }
        },
        // A message event on the window, as posted by `source`.
        message(data, source) {
            page.fire(page.window, "message", new MessageEvent(structuredClone(data), source));
        },
        get frame() {
            return document.body.children.find((child) => child instanceof HTMLIFrameElement) ?? null;
        },
        get frameWindow() {
            return page.frame?.contentWindow ?? null;
        },
        get api() {
            return page.window.__TESSALUNE__;
        },
        MessageEvent,
    };
    const context = vm.createContext({
        document,
        location: { protocol, origin: MAIN_ORIGIN },
        console,
        crypto: new Crypto(),
        reportError: (error) => page.errors.push(error),
        Crypto,
        EventTarget,
        Node,
        Element,
        HTMLElement,
        HTMLIFrameElement,
        Document,
        CSSStyleDeclaration,
        MessageEvent,
    });
    context.window = context;
    // Seen from inside, `window` is the context's global proxy, which is what events carry.
    page.window = vm.runInContext("window", context);
    page.run = (code) => vm.runInContext(code, context);
    const source = readResource("page_api.js").replaceAll("__TESSALUNE_ISOLATION_SCHEME__", ISOLATION_SCHEME);
    vm.runInContext(source, context);
    return page;
};
