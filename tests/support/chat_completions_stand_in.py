"""A loopback stand-in of an OpenAI-compatible chat completions API.

Vendor programs that take a custom provider (Pi through its models.json,
OpenCode through its configuration) are pointed at it with a dummy key, so a
real program runs whole turns offline. The caller scripts the model's side:
`answer(body)` gets each request's JSON body and returns the streamed deltas,
the finish reason and the usage as (prompt, completion, cached) tokens. Every
answer is streamed as server-sent events, as the API does with "stream": true.
Each request body is kept in `requests`, in arrival order.

    stand_in = ChatCompletionsStandIn(answer, model="stand-in-model")
    base_url = stand_in.start()   # "http://127.0.0.1:<port>/v1"
    ...
    stand_in.stop()
"""

import http.server
import json
import threading


class ChatCompletionsStandIn:
    def __init__(self, answer, model):
        self.answer = answer
        self.model = model
        self.requests = []
        self.server = None

    def start(self):
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = json.loads(self.rfile.read(length) or b"{}")
                owner.requests.append(body)
                deltas, finish, usage = owner.answer(body)
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.end_headers()
                for delta in deltas:
                    self.event({"index": 0, "delta": delta, "finish_reason": None})
                prompt, completion, cached = usage
                self.event({"index": 0, "delta": {}, "finish_reason": finish},
                           {"prompt_tokens": prompt, "completion_tokens": completion,
                            "total_tokens": prompt + completion, "prompt_tokens_details": {"cached_tokens": cached}})
                self.wfile.write(b"data: [DONE]\n\n")

            def event(self, choice, usage=None):
                event = {"id": "chatcmpl-stand-in", "object": "chat.completion.chunk", "created": 1767000000,
                         "model": owner.model, "choices": [choice]}
                if usage:
                    event["usage"] = usage
                self.wfile.write(("data: " + json.dumps(event) + "\n\n").encode())

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return "http://127.0.0.1:%d/v1" % self.server.server_address[1]

    def stop(self):
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
            self.server = None
