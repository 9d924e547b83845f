"""The end-to-end checks' view of a stand-in's request log (one JSON object a
line: method, path, body, ...), in the protocol the run speaks (E2E_API, set
by lib.sh): the chat requests and what their bodies say, whichever protocol
carried them."""

import json
import os

OPENAI = os.environ.get("E2E_API", "ollama") == "openai"
CHAT_PATH = "/v1/chat/completions" if OPENAI else "/api/chat"


def requests(log):
    """Every recorded request, in order."""
    with open(log) as f:
        return [json.loads(line) for line in f]


def chat_requests(log):
    """The recorded chat requests (their records, body still text)."""
    return [r for r in requests(log) if r["path"] == CHAT_PATH]


def chats(log):
    """The bodies of the chat requests, parsed."""
    return [json.loads(r["body"]) for r in chat_requests(log)]


def check_window(body, n):
    """A chat request names the context window n: Ollama's options.num_ctx.
    An OpenAI-protocol request names none (the server's own holds)."""
    if OPENAI:
        assert "options" not in body, body.get("options")
    else:
        assert body.get("options") == {"num_ctx": n}, body.get("options")


def tool_calls(message):
    """The calls of an assistant message as (name, arguments) pairs: Ollama
    sends the arguments as an object, the OpenAI protocol as JSON text beside
    the call's id."""
    out = []
    for call in message.get("tool_calls", []):
        fn = call["function"]
        args = fn["arguments"]
        if OPENAI:
            assert call.get("type") == "function" and call.get("id"), call
            args = json.loads(args)
        out.append((fn["name"], args))
    return out
