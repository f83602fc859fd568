"""Writes tovrin_state_dicts.txt: the state-dict entry names and shapes of each Tovrin preset and of
the wide and grouped networks, in state-dict order.

These are the names and shapes of torchvision's ResNets (resnet18 to resnet152, wide_resnet50_2,
resnext50_32x4d), which is what lets users load torchvision's pretrained weights by name. torchvision
cannot be installed beside torch 2.13, so the table is generated from ordano's own networks, once;
test_tovrin.py then holds every later build to it. Run from anywhere:
python test/data/make_tovrin_state_dicts.py

Format: a "# <network>" line opens each network; each entry is "<name> <shape>" with the shape's
sizes joined by "x" ("-" for a scalar). Blocks 1 to n-1 of a stage share their entries, so they are
written once as "layer3.[1-35].conv1.weight ...": the lines with one range form a block repeated for
each index of the range.
"""
import pathlib
import re

import torch

HERE = pathlib.Path(__file__).resolve().parent
TABLE = HERE / "tovrin_state_dicts.txt"
# network -> (constructor name, keyword arguments), as test_tovrin.py builds them
NETWORKS = {
    "Tovrin18": ("Tovrin18", {}),
    "Tovrin34": ("Tovrin34", {}),
    "Tovrin50": ("Tovrin50", {}),
    "Tovrin101": ("Tovrin101", {}),
    "Tovrin152": ("Tovrin152", {}),
    "wide 50": ("Tovrin", {"n_layers": [3, 4, 6, 3], "base_width": 128}),
    "grouped 50": ("Tovrin", {"n_layers": [3, 4, 6, 3], "groups": 32, "base_width": 4}),
}
REPEATED = re.compile(r"^(layer\d)\.(\d+)\.(.*)$")


def entries(state_dict):
    return [(name, "x".join(map(str, value.shape)) or "-") for name, value in state_dict.items()]


def collapse(pairs):
    """Writes the entries of blocks 1.. of a stage once, when those blocks repeat the same entries."""
    stages = {}
    for name, shape in pairs:
        match = REPEATED.match(name)
        if match and match[2] != "0":
            stages.setdefault(match[1], {}).setdefault(int(match[2]), []).append((match[3], shape))
    lines, done = [], set()
    for name, shape in pairs:
        match = REPEATED.match(name)
        if not match or match[2] == "0":
            lines.append(f"{name} {shape}")
            continue
        blocks = stages[match[1]]
        if match[1] in done:
            continue
        done.add(match[1])
        first, last = min(blocks), max(blocks)
        assert all(block == blocks[first] for block in blocks.values()), match[1]
        lines += [f"{match[1]}.[{first}-{last}].{rest} {shape}" for rest, shape in blocks[first]]
    return lines


def expand(lines):
    """The entries that collapse wrote, in state-dict order."""
    pairs, i = [], 0
    while i < len(lines):
        match = re.match(r"^(layer\d)\.\[(\d+)-(\d+)\]\.", lines[i])
        if not match:
            pairs.append(tuple(lines[i].split(" ")))
            i += 1
            continue
        block = []
        while i < len(lines) and lines[i].startswith(match[0]):
            block.append(lines[i][len(match[0]):].split(" "))
            i += 1
        for index in range(int(match[2]), int(match[3]) + 1):
            pairs += [(f"{match[1]}.{index}.{rest}", shape) for rest, shape in block]
    return pairs


def read_table(path=TABLE):
    """network -> [(name, shape)] in state-dict order."""
    networks, current = {}, None
    for line in path.read_text().splitlines():
        if line.startswith("# "):
            current = networks.setdefault(line[2:], [])
        elif line:
            current.append(line)
    return {network: expand(lines) for network, lines in networks.items()}


def main():
    import ordano.neuralnet.tovrin as tovrin

    torch.set_num_threads(1)
    out = []
    for network, (constructor, kwargs) in NETWORKS.items():
        pairs = entries(getattr(tovrin, constructor)(**kwargs).state_dict())
        lines = collapse(pairs)
        assert expand(lines) == pairs, network
        out += [f"# {network}", *lines]
    TABLE.write_text("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
