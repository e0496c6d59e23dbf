"""What the server's plain-text error answers look like."""

PLAIN = "text/plain; charset=utf-8"


def assert_plain_error(result, status, text):
    """`result` is (status, headers, body): `text` and a newline as plain text."""
    got_status, headers, body = result
    assert (got_status, body) == (status, (text + "\n").encode())
    assert headers["content-type"] == PLAIN
    assert headers["x-content-type-options"] == "nosniff"
