"""How a program under test is started: a Windows build's .exe off Windows
runs through Wine (VARNODEL_WINE, default "wine")."""
import os

WINE = os.environ.get("VARNODEL_WINE", "wine")


def command(program):
    """The argument list that starts `program`: through Wine for an .exe."""
    if program.lower().endswith(".exe") and os.name != "nt":
        return [WINE, program]
    return [program]
