"""What the server's answers look like: plain-text errors, JSON."""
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


def assert_plain_error(result, status, text):
    """`result` is (status, headers, body): `text` and a newline as plain text."""
    got_status, headers, body = result
    assert (got_status, body) == (status, (text + "\n").encode())
    assert headers["content-type"] == PLAIN
    assert headers["x-content-type-options"] == "nosniff"
