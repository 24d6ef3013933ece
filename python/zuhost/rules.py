"""What the library knows of a kind of module beyond the host protocol: when
a component's readings start afresh, which values stand for "not known",
and what to say when a wait for a reading fails. Found by the module name of
the Hello packet; a module of another name gets the plain rules, which know
nothing more than the protocol says.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Dict, Optional, Tuple

if TYPE_CHECKING:  # pragma: no cover
    from .host import Component, Module


class ModuleRules:
    """The plain rules: every value is what the module told."""

    # Whether the module tells every output's first reading after a
    # component's creation and after each change of a setting that
    # resets_readings() names, even where the bytes stay the same. Only then
    # can the library hold an output as "not yet read" until it hears one.
    first_reading_told = False

    def resets_readings(self, component: "Component", name: str) -> bool:
        """Whether a change of this setting makes the component's outputs
        readings of something else (another port, say)."""
        return False

    def shown(self, component: "Component", name: str, value: Any) -> Any:
        """The value as a program sees it: None where the module's value
        stands for "not known"."""
        return value

    def brick_state(self, module: "Module") -> Optional[str]:
        """The module's own word for the hardware it drives, for a message;
        None when it has none."""
        return None

    def port_trouble(self, component: "Component") -> Optional[Tuple[str, str]]:
        """Why the component's port looks wrong, and what the hardware sees
        on its ports, for a message; None when nothing looks wrong."""
        return None


_PLAIN = ModuleRules()
_BY_MODULE: Dict[str, ModuleRules] = {}


def register(module_name: str, rules: ModuleRules) -> None:
    _BY_MODULE[module_name] = rules


def rules_for(module_name: str) -> ModuleRules:
    return _BY_MODULE.get(module_name, _PLAIN)
