// The offline page's countdown to the shell's next automatic attempt. The shell keeps the
// schedule; this only shows it. Retry is a plain link and works without this script.
"use strict";

(() => {
    const main = document.querySelector("main");
    const countdown = document.getElementById("countdown");
    const retry = document.getElementById("retry");
    retry.focus();

    let left = Number(main.dataset.retryIn);
    if (!Number.isFinite(left)) {
        return;
    }
    const show = () => {
        countdown.textContent = left > 0 ? `Trying again in ${left} s.` : "Trying again…";
    };
    show();
    const timer = setInterval(() => {
        left -= 1;
        show();
        if (left <= 0) {
            clearInterval(timer);
        }
    }, 1000);
})();
