"""The package's import graph: every import between quarnel's modules (at the top of a
file or inside a function alike), with any circle and any use of another module's
private (underscore) name. Exits 1 when it finds either.

    python .ci/import_graph.py [src/quarnel]
"""

from __future__ import annotations

import ast
import sys
from pathlib import Path

PACKAGE = "quarnel"


def module_name(path: Path, root: Path) -> str:
    parts = path.relative_to(root.parent).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def scan(path: Path, root: Path, modules: set[str]) -> tuple[set[str], list[str]]:
    """The package modules ``path`` imports, and its uses of their private names."""
    me = module_name(path, root)
    tree = ast.parse(path.read_text(), str(path))
    edges: set[str] = set()
    aliases: dict[str, str] = {}
    private: list[str] = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.split(".")[0] == PACKAGE:
                    edges.add(alias.name)
                    aliases[alias.asname or alias.name] = alias.name
        elif isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
            if node.module.split(".")[0] != PACKAGE:
                continue
            for alias in node.names:
                sub = f"{node.module}.{alias.name}"
                if sub in modules:  # from quarnel import _engine
                    edges.add(sub)
                    aliases[alias.asname or alias.name] = sub
                else:               # from quarnel._engine import six_batch
                    edges.add(node.module)
                    if alias.name.startswith("_") and node.module != me:
                        private.append(f"{me}:{node.lineno} imports {node.module}.{alias.name}")
    for node in ast.walk(tree):
        if (isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name)
                and node.value.id in aliases and node.attr.startswith("_")
                and not node.attr.startswith("__")):
            target = aliases[node.value.id]
            if f"{target}.{node.attr}" not in modules and target != me:
                private.append(f"{me}:{node.lineno} uses {target}.{node.attr}")
    edges.discard(me)
    return edges, private


def cycles(graph: dict[str, set[str]]) -> list[list[str]]:
    """Strongly connected components of more than one module (Tarjan)."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    found: list[list[str]] = []

    def visit(v: str) -> None:
        index[v] = low[v] = len(index)
        stack.append(v)
        for w in graph.get(v, ()):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def main(root: Path) -> int:
    files = sorted(p for p in root.glob("*.py"))
    compiled = {p.name.split(".")[0] for p in root.glob("*.pyi")} | {
        p.stem for p in root.glob("*.cpp") if "PYBIND11_MODULE" in p.read_text()}
    modules = {module_name(p, root) for p in files} | {f"{PACKAGE}.{c}" for c in compiled}
    graph: dict[str, set[str]] = {}
    private: list[str] = []
    for path in files:
        edges, found = scan(path, root, modules)
        graph[module_name(path, root)] = edges
        private += found
    for name in sorted(graph):
        targets = ", ".join(t.removeprefix(PACKAGE + ".") for t in sorted(graph[name]))
        print(f"{name.removeprefix(PACKAGE + '.') or PACKAGE:<20} -> {targets or '-'}")
    circles = cycles(graph)
    print(f"circles: {len(circles)}")
    for component in circles:
        print("  " + " <-> ".join(component))
    print(f"imports of another module's private name: {len(private)}")
    for line in private:
        print("  " + line)
    return 1 if circles or private else 0


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1] if len(sys.argv) > 1 else "src/quarnel").resolve()))
