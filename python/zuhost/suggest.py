"""The names closest to a misspelt one, for the messages of UnknownName."""

from __future__ import annotations

import difflib
from typing import Iterable, List


def closest(word: str, names: Iterable[str], limit: int = 3) -> List[str]:
    """The names word most likely meant, best first: the same name in
    another case, else names that hold it (three letters or more), else the
    ones that look alike. Empty when none is close."""
    names = list(dict.fromkeys(n for n in names if n))
    folded = word.casefold()
    if not folded:
        return []
    same = [n for n in names if n.casefold() == folded]
    if same:
        return same[:limit]
    holding = [n for n in names if len(folded) >= 3 and folded in n.casefold()]
    if holding:
        return holding[:limit]
    scored = []
    for name in names:
        matcher = difflib.SequenceMatcher(None, folded, name.casefold())
        if matcher.real_quick_ratio() >= 0.6 and matcher.quick_ratio() >= 0.6:
            scored.append((matcher.ratio(), name))
    scored = sorted((s for s in scored if s[0] >= 0.6), key=lambda s: -s[0])
    # Only the ones about as close as the best: one slip is not three.
    return [name for score, name in scored if score >= scored[0][0] - 0.05][:limit]


def did_you_mean(names: List[str]) -> str:
    """ "; did you mean 'a' or 'b'?" for the names, "" for none."""
    if not names:
        return ""
    quoted = [f"'{n}'" for n in names]
    listed = quoted[-1] if len(quoted) == 1 else ", ".join(quoted[:-1]) + " or " + quoted[-1]
    return f"; did you mean {listed}?"
