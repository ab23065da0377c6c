// The anti-fingerprinting script against stand-ins for the page interfaces it overrides.
import assert from "node:assert/strict";
import { test } from "node:test";
import vm from "node:vm";

import { readResource } from "./harness.mjs";

const script = readResource("anti_fingerprint.js");

const makePage = ({ webgl = true, devices = [] } = {}) => {
    const logs = [];
    class GL {
        getParameter(parameter) {
            return "real " + parameter;
        }
    }
    // Date, Intl, Promise and Object are the context's own; only the host interfaces come from here.
    const context = {
        DOMException,
        HTMLCanvasElement: class {},
        navigator: {
            hardwareConcurrency: 16,
            platform: "Linux x86_64",
            getBattery: async () => ({ level: 1 }),
            mediaDevices: {
                list: devices,
                async enumerateDevices() {
                    return this.list;
                },
            },
        },
        console: { log: (...args) => logs.push(args) },
    };
    if (webgl) {
        context.WebGLRenderingContext = GL;
    }
    vm.createContext(context);
    return { context, logs, run: () => vm.runInContext(script, context) };
};

test("media devices are labelled by their position in the whole list", async () => {
    const page = makePage({
        devices: [
            { deviceId: "m", kind: "audioinput", label: "USB mic", groupId: "g1" },
            { deviceId: "c", kind: "videoinput", label: "Webcam", groupId: "g2" },
            { deviceId: "s", kind: "audiooutput", label: "Speakers", groupId: "g3" },
            { deviceId: "o", kind: "other", label: "Own label", groupId: "g4" },
        ],
    });
    page.run();
    const devices = await page.context.navigator.mediaDevices.enumerateDevices();
    assert.deepEqual(JSON.parse(JSON.stringify(devices)), [
        { deviceId: "m", kind: "audioinput", label: "Microphone 1", groupId: "" },
        { deviceId: "c", kind: "videoinput", label: "Camera 2", groupId: "" },
        { deviceId: "s", kind: "audiooutput", label: "Speaker 3", groupId: "" },
        { deviceId: "o", kind: "other", label: "Own label", groupId: "" },
    ]);
});

test("battery is refused and the machine profile is fixed", async () => {
    const page = makePage();
    page.run();
    const { navigator } = page.context;
    await assert.rejects(navigator.getBattery(), (error) => {
        assert.equal(error.name, "NotAllowedError");
        assert.equal(error.message, "Battery API blocked");
        return true;
    });
    assert.equal(navigator.hardwareConcurrency, 4);
    assert.equal(navigator.platform, "Tessalune Desktop");
    assert.equal(Object.getOwnPropertyDescriptor(navigator, "platform").writable, false);
    const gl = new page.context.WebGLRenderingContext();
    assert.deepEqual([gl.getParameter(0x9245), gl.getParameter(0x9246), gl.getParameter(7)],
        ["Tessalune", "Tessalune GPU", "real 7"]);
    assert.deepEqual(page.logs, [["[Tessalune] Anti-fingerprint protections active"]]);
});

test("an override that throws ends the script there, keeping the earlier ones", () => {
    const page = makePage({ webgl: false });
    assert.throws(() => page.run());
    assert.equal(vm.runInContext("new Date().getTimezoneOffset()", page.context), 0);
    assert.equal(page.context.navigator.platform, "Linux x86_64");
    assert.deepEqual(page.logs, []);
});
