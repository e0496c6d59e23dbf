"""What the server's answers look like: plain-text errors, JSON, binary with a header line."""
import json
import urllib.parse

PLAIN = "text/plain; charset=utf-8"


def query_path(path, **params):
    """path with params as its percent-encoded query (none without params)."""
    query = urllib.parse.urlencode(params, quote_via=urllib.parse.quote)
    return path + ("?" + query if query else "")


def get_json(server, path, **params):
    """GET path?params from server: a 200 JSON answer, decoded."""
    status, headers, body = server.get(query_path(path, **params))
    assert status == 200, body
    assert headers["content-type"] == "application/json"
    return json.loads(body)


def split_binary(result):
    """`result` is (status, headers, body) of a 200 binary answer: a JSON header
    line padded so that the numbers after it start 8-byte aligned. Returns
    (header, the bytes after the line)."""
    status, headers, body = result
    assert status == 200, body
    assert headers["content-type"] == "application/octet-stream"
    end = body.index(b"\n")
    assert (end + 1) % 8 == 0, "numbers must start 8-byte aligned"
    return json.loads(body[:end]), body[end + 1:]


def assert_plain_error(result, status, text):
    """`result` is (status, headers, body): `text` and a newline as plain text."""
    got_status, headers, body = result
    assert (got_status, body) == (status, (text + "\n").encode())
    assert headers["content-type"] == PLAIN
    assert headers["x-content-type-options"] == "nosniff"
