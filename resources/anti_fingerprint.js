// Gives every installation the same visible machine profile: time zone, canvas read-back,
// GPU names, battery, media device labels, core count and platform. The overrides are applied
// in this order; an override that throws ends the script there, keeping the earlier ones.
(function () {
    "use strict";

    // 1. Time zone: every date reports UTC.
    Date.prototype.getTimezoneOffset = function () {
        return 0;
    };
    if (typeof Intl !== "undefined" && Intl.DateTimeFormat) {
        const PreviousDateTimeFormat = Intl.DateTimeFormat;
        const DateTimeFormat = function (locale, options) {
            options = options || {};
            options.timeZone = "UTC";
            return new PreviousDateTimeFormat(locale, options);
        };
        DateTimeFormat.prototype = PreviousDateTimeFormat.prototype;
        Intl.DateTimeFormat = DateTimeFormat;
    }

    // 2. Canvas: flip the lowest red bit of every pixel before the canvas is read back.
    const previousToDataURL = HTMLCanvasElement.prototype.toDataURL;
    HTMLCanvasElement.prototype.toDataURL = function () {
        const context = this.getContext("2d");
        if (context) {
            try {
                const image = context.getImageData(0, 0, this.width, this.height);
                const data = image.data;
                for (let i = 0; i < data.length; i += 4) {
                    data[i] ^= 1;
                }
                context.putImageData(image, 0, 0);
            } catch (error) {
                // A tainted canvas cannot be read; it is returned as it is.
            }
        }
        return previousToDataURL.apply(this, arguments);
    };

    // 3. WebGL: the debug renderer information names no real GPU.
    const UNMASKED_VENDOR = 0x9245;
    const UNMASKED_RENDERER = 0x9246;
    const maskGetParameter = (prototype) => {
        const previousGetParameter = prototype.getParameter;
        prototype.getParameter = function (parameter) {
            if (parameter === UNMASKED_VENDOR) {
                return "Tessalune";
            }
            if (parameter === UNMASKED_RENDERER) {
                return "Tessalune GPU";
            }
            return previousGetParameter.call(this, parameter);
        };
    };
    maskGetParameter(WebGLRenderingContext.prototype);
    if (typeof WebGL2RenderingContext !== "undefined") {
        maskGetParameter(WebGL2RenderingContext.prototype);
    }

    // 4. Battery: refused.
    if (navigator.getBattery) {
        navigator.getBattery = function () {
            return Promise.reject(new DOMException("Battery API blocked", "NotAllowedError"));
        };
    }

    // 5. Media devices: labels by position in the whole list, no group identifiers.
    if (navigator.mediaDevices && navigator.mediaDevices.enumerateDevices) {
        const previousEnumerateDevices = navigator.mediaDevices.enumerateDevices.bind(navigator.mediaDevices);
        navigator.mediaDevices.enumerateDevices = async function () {
            const devices = await previousEnumerateDevices();
            return devices.map((device, i) => {
                let label = device.label;
                if (device.kind === "audioinput") {
                    label = "Microphone " + (i + 1);
                } else if (device.kind === "videoinput") {
                    label = "Camera " + (i + 1);
                } else if (device.kind === "audiooutput") {
                    label = "Speaker " + (i + 1);
                }
                return { deviceId: device.deviceId, kind: device.kind, label: label, groupId: "" };
            });
        };
    }

    // 6. and 7. Core count and platform, fixed and read-only.
    Object.defineProperty(navigator, "hardwareConcurrency", { value: 4, writable: false });
    Object.defineProperty(navigator, "platform", { value: "Tessalune Desktop", writable: false });

    console.log("[Tessalune] Anti-fingerprint protections active");
})();
