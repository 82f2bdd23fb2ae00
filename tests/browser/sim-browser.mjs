#!/usr/bin/env node
// What the virtual Mac's `open -a Safari URL` starts (FERROLATCH_SIM_BROWSER):
// hands the URL to the running browser service and reports how the page ended.
//   FERROLATCH_BROWSER_SERVICE        the service's Unix socket
//   FERROLATCH_BROWSER_AUTHENTICATOR  the authenticator profile (default "prf")
//   FERROLATCH_BROWSER_SESSION        whose passkeys (a test's own), optional
//   FERROLATCH_BROWSER_TOUCH          in a profile of two, the one touched ("first" or "second")
// Two profiles play another local program that has read the URL instead:
//   "forger"        fetches the page itself and posts a PRF output of its own
//                   with everything the page would send; no browser runs
//   "first-reader"  fetches the page before handing the URL to the browser
import crypto from "node:crypto";
import http from "node:http";
import process from "node:process";

const url = process.argv[process.argv.length - 1];
const socketPath = process.env.FERROLATCH_BROWSER_SERVICE;
const profile = process.env.FERROLATCH_BROWSER_AUTHENTICATOR || "prf";
if (!socketPath || process.argv.length < 3) {
  console.error("sim-browser: set FERROLATCH_BROWSER_SERVICE and pass the URL");
  process.exit(64);
}

// One plain HTTP exchange with the proof server, as any local program can.
function exchange(method, path, headers, body) {
  const page = new URL(url);
  return new Promise((resolve, reject) => {
    const request = http.request(
      { host: "127.0.0.1", port: page.port, path, method, headers: { Host: page.host, ...headers } },
      (response) => {
        let text = "";
        response.setEncoding("utf8");
        response.on("data", (chunk) => (text += chunk));
        response.on("end", () => resolve({ status: response.statusCode, text }));
      },
    );
    request.on("error", reject);
    request.end(body);
  });
}

function constant(page, name) {
  const match = page.match(new RegExp(`const ${name} = "([^"]*)";`));
  return match ? match[1] : null;
}

async function forge() {
  const page = await exchange("GET", new URL(url).pathname, {});
  const token = constant(page.text, "token");
  const body = JSON.stringify({
    credentialID: constant(page.text, "existingCredential"),
    prfOutput: crypto.randomBytes(32).toString("base64url"),
  });
  const answer = await exchange("POST", `/result/${token}`, {
    Origin: new URL(url).origin,
    "Content-Type": "application/json",
    "Ferrolatch-Result-Key": constant(page.text, "resultKey"),
  }, body);
  return { forged: true, answerStatus: answer.status, status: answer.text, statuses: [] };
}

function ceremony() {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify({
      url,
      profile: profile === "first-reader" ? "prf" : profile,
      session: process.env.FERROLATCH_BROWSER_SESSION || "",
      touch: process.env.FERROLATCH_BROWSER_TOUCH || "",
    });
    const request = http.request(
      { socketPath, path: "/ceremony", method: "POST", headers: { "Content-Type": "application/json" } },
      (response) => {
        let text = "";
        response.setEncoding("utf8");
        response.on("data", (chunk) => (text += chunk));
        response.on("end", () => {
          try {
            resolve(JSON.parse(text));
          } catch {
            resolve({ error: text });
          }
        });
      },
    );
    request.on("error", reject);
    request.end(body);
  });
}

try {
  let result;
  if (profile === "forger") {
    result = await forge();
  } else {
    const early = profile === "first-reader" ? await exchange("GET", new URL(url).pathname, {}) : null;
    result = await ceremony();
    if (early) result.firstReaderStatus = early.status;
  }
  if (result.error) {
    console.log(`sim-browser error: ${result.error}`);
    process.exit(1);
  }
  console.log(`sim-browser result: ${JSON.stringify(result)}`);
  console.log(`sim-browser final status: ${result.status}`);
  process.exit(result.status.startsWith("Proof stopped: ") ? 1 : 0);
} catch (error) {
  console.log(`sim-browser error: ${error.message}`);
  process.exit(1);
}
