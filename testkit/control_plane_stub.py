#!/usr/bin/python3
"""Stand-in for the AWS Lambda control plane on loopback, for tests and the sandbox.

Holds one function's configuration in memory and answers GetFunctionConfiguration
(GET /2015-03-31/functions/NAME/configuration) and UpdateFunctionConfiguration (PUT of the
same path). Every request must carry a SigV4 signature that botocore, recomputing it
independently from the known credentials, region and service, agrees with.

Scripting goes through /_admin/ paths (never signed, never counted):
  POST /_admin/config   {"Variables": {...}|null, "Layers": [...], "RevisionId": "..."}; also
                        drops scripted failures and deploys not yet used
  POST /_admin/deploy   {"Variables": {...}}: applied (with a new revision) right after the next
                        read has taken its answer, as a deploy racing our read-then-write would
  POST /_admin/fail     {"status", "code", "message", "messageKey", "rawBody", "method",
                         "hangSeconds"}: answers the next matching request instead
  POST /_admin/delay    {"seconds": s}: every signed request is answered s seconds late (0: at once)
  GET  /_admin/state    {"requests": n, "updates": [body, ...], "config": {...}}
With --tls-cert and --tls-key it serves HTTPS (the admin paths too).
Prints "PORT <n>" on stdout once it listens.
"""

import argparse
import hmac
import json
import re
import ssl
import sys
import threading
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

PATH_RE = re.compile(r"^/2015-03-31/functions/([^/?]+)/configuration$")
AUTH_RE = re.compile(
    r"^AWS4-HMAC-SHA256 Credential=([^/,]+)/([^,]+), *SignedHeaders=([^,]+), *Signature=([0-9a-f]+)$")
STALE_REVISION = ("The Revision Id provided does not match the latest Revision Id. "
                  "Call the GetFunction/GetAlias API to retrieve the latest Revision Id")


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.requests = 0
        self.updates = []
        self.failures = []
        self.deploy = None
        self.delay = 0.0
        self.variables = None
        self.layers = []
        self.revision = str(uuid.uuid4())

    def config(self):
        cfg = {
            "FunctionName": self.args.function,
            "FunctionArn": f"arn:aws:lambda:{self.args.region}:123456789012:function:{self.args.function}",
            "Runtime": "provided.al2023",
            "RevisionId": self.revision,
        }
        if self.variables is not None:
            cfg["Environment"] = {"Variables": self.variables}
        if self.layers:
            cfg["Layers"] = self.layers
        return cfg


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state: State = None

    def log_message(self, *args):  # keep test output clean
        pass

    def do_GET(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send_json(self, status, obj, headers=None):
        data = json.dumps(obj).encode()
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("X-Amzn-RequestId", str(uuid.uuid4()))
        self.end_headers()
        self.wfile.write(data)

    def send_error_answer(self, status, code, message, key="message"):
        headers = {"X-Amzn-ErrorType": f"{code}:http://internal.amazon.com/coral/com.amazonaws.lambda/"}
        self.send_json(status, {key: message, "Type": "User"}, headers)

    def handle_any(self):
        st = self.state
        body = self.body()
        if self.path.startswith("/_admin/"):
            return self.admin(body)
        with st.lock:
            st.requests += 1
            delay = st.delay
        if delay > 0:
            st.stopping.wait(delay)
        m = PATH_RE.match(self.path)
        if not m or self.command not in ("GET", "PUT"):
            return self.send_error_answer(404, "UnknownOperationException", "Unknown operation")
        refusal = self.check_signature(body)
        if refusal:
            return self.send_error_answer(403, *refusal)
        if m.group(1) != st.args.function:
            return self.send_error_answer(404, "ResourceNotFoundException", f"Function not found: {m.group(1)}",
                                          "Message")
        with st.lock:
            if self.command == "PUT":
                st.updates.append(body.decode("utf-8", "replace"))
            failure = next((f for f in st.failures if f.get("method") in (None, "", self.command)), None)
            if failure:
                st.failures.remove(failure)
        if failure:
            return self.scripted(failure)
        if self.command == "GET":
            with st.lock:
                cfg = st.config()
                if st.deploy is not None:
                    st.variables, st.deploy = st.deploy, None
                    st.revision = str(uuid.uuid4())
            return self.send_json(200, cfg)
        return self.update(body)

    def scripted(self, f):
        if f.get("hangSeconds"):
            self.state.stopping.wait(float(f["hangSeconds"]))
        try:
            self.answer_scripted(f)
        except OSError:
            pass  # the client gave up waiting

    def answer_scripted(self, f):
        if f.get("environmentErrorCode"):
            with self.state.lock:
                cfg = self.state.config()
            cfg["Environment"] = {"Error": {"ErrorCode": f["environmentErrorCode"], "Message": f.get("message", "")}}
            return self.send_json(200, cfg)
        status = int(f.get("status", 500))
        if f.get("rawBody") is not None:
            data = f["rawBody"].encode()
            self.send_response(status)
            if f.get("code"):
                self.send_header("X-Amzn-ErrorType", f["code"])
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        headers = {"X-Amzn-ErrorType": f["code"]} if f.get("code") else {}
        self.send_json(status, {f.get("messageKey") or "message": f.get("message", "")}, headers)

    def update(self, body):
        st = self.state
        try:
            req = json.loads(body)
        except ValueError:
            return self.send_error_answer(400, "InvalidRequestContentException", "Could not parse request body")
        if not isinstance(req, dict):
            return self.send_error_answer(400, "InvalidRequestContentException", "Request body must be an object")
        with st.lock:
            if "RevisionId" in req and req["RevisionId"] != st.revision:
                refused = True
            else:
                refused = False
                env = req.get("Environment")
                if isinstance(env, dict):
                    st.variables = dict(env.get("Variables") or {})
                st.revision = str(uuid.uuid4())
                cfg = st.config()
        if refused:
            return self.send_error_answer(412, "PreconditionFailedException", STALE_REVISION)
        self.send_json(200, cfg)

    def check_signature(self, body):
        """None when botocore agrees with the request's signature, else (code, message)."""
        args = self.state.args
        auth = self.headers.get("Authorization")
        if not auth:
            return ("MissingAuthenticationTokenException", "Missing Authentication Token")
        m = AUTH_RE.match(auth)
        if not m:
            return ("IncompleteSignatureException", "Authorization header is malformed")
        key_id, scope, signed, signature = m.groups()
        token = self.headers.get("X-Amz-Security-Token")
        if key_id != args.access_key or (args.session_token and token != args.session_token):
            return ("UnrecognizedClientException", "The security token included in the request is invalid.")
        signed_names = signed.split(";")
        amz_date = self.headers.get("X-Amz-Date")
        required = ["host", "x-amz-date"] + (["x-amz-security-token"] if args.session_token else [])
        if not amz_date or any(n not in signed_names for n in required):
            return ("IncompleteSignatureException", f"Signed headers must include {', '.join(required)}")
        headers = {}
        for name in signed_names:
            values = self.headers.get_all(name)
            if values is None:
                return ("IncompleteSignatureException", f"Signed header {name} is missing")
            headers[name] = ",".join(values)
        request = AWSRequest(method=self.command, url=f"http://{self.headers.get('Host')}{self.path}",
                             data=body, headers=headers)
        request.context["timestamp"] = amz_date
        signer = SigV4Auth(Credentials(args.access_key, args.secret_key, args.session_token or None),
                           args.service, args.region)
        canonical = signer.canonical_request(request)
        to_sign = signer.string_to_sign(request, canonical)
        expected = signer.signature(to_sign, request)
        if hmac.compare_digest(expected, signature):
            return None
        # Worded like the real service, which echoes the canonical request (token included).
        return ("InvalidSignatureException",
                "The request signature we calculated does not match the signature you provided. "
                "Check your AWS Secret Access Key and signing method. Consult the service documentation "
                f"for details.\n\nThe Canonical String for this request should have been\n'{canonical}'\n\n"
                f"The String-to-Sign should have been\n'{to_sign}'\n")

    def admin(self, body):
        st = self.state
        try:
            req = json.loads(body) if body else {}
        except ValueError:
            return self.send_json(400, {"error": "bad json"})
        with st.lock:
            if self.path == "/_admin/config" and self.command == "POST":
                if "Variables" in req:
                    st.variables = None if req["Variables"] is None else dict(req["Variables"])
                if "Layers" in req:
                    st.layers = list(req["Layers"])
                st.revision = req.get("RevisionId") or str(uuid.uuid4())
                st.failures, st.deploy = [], None
                return self.send_json(200, st.config())
            if self.path == "/_admin/deploy" and self.command == "POST":
                st.deploy = dict(req.get("Variables") or {})
                return self.send_json(200, {})
            if self.path == "/_admin/delay" and self.command == "POST":
                st.delay = float(req.get("seconds") or 0)
                return self.send_json(200, {})
            if self.path == "/_admin/fail" and self.command == "POST":
                st.failures.append(req)
                return self.send_json(200, {})
            if self.path == "/_admin/state" and self.command == "GET":
                return self.send_json(200, {"requests": st.requests, "updates": st.updates, "config": st.config()})
        self.send_json(404, {"error": "unknown admin path"})


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--function", default="test-function")
    p.add_argument("--region", default="us-east-1")
    p.add_argument("--service", default="lambda")
    p.add_argument("--access-key", required=True)
    p.add_argument("--secret-key", required=True)
    p.add_argument("--session-token", default="")
    p.add_argument("--tls-cert", default="")
    p.add_argument("--tls-key", default="")
    args = p.parse_args()
    Handler.state = State(args)
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.daemon_threads = True
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    finally:
        Handler.state.stopping.set()


if __name__ == "__main__":
    main()
