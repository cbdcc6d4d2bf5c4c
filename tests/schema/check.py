#!/usr/bin/env python3
"""Checks the API's JSON Schema documents, and requests and answers against them.

    check.py SCHEMA_DIR                  every document is a valid draft 2020-12
                                         schema, its $id is where it lies, and
                                         every $ref resolves
    check.py SCHEMA_DIR EXCHANGES        also every exchange of EXCHANGES, a file
                                         of JSON lines {"request": ..., "answer": ...}

A line {"wire_answer": ...} holds the daemon's reply to a fault of framing
or syntax, checked against wire-error.json. Any other exchange is checked
like this: the answer is one of the response
envelopes; when it is a success, its request must be valid for the
operation's request schema and its data for the operation's result schema.
When a capabilities answer is among the exchanges, the operations it lists
must be exactly the operations that have schemas.

Prints one finding per line and exits 1 when there is any, else prints what
was checked and exits 0.
"""

import json
import pathlib
import sys
import urllib.parse
import warnings

import jsonschema

BASE = "https://zandrel.org/schema/"

Validator = jsonschema.Draft202012Validator
try:
    # jsonschema 4.18 and later resolve references through `referencing`;
    # their RefResolver is deprecated and loses the base of a document it
    # entered through a reference.
    import referencing
    import referencing.jsonschema
except ImportError:  # Debian 12's jsonschema 4.10 has RefResolver only
    referencing = None
    warnings.filterwarnings("ignore", category=DeprecationWarning)


def load_documents(top):
    documents = {}
    findings = []
    for path in sorted(top.rglob("*.json")):
        relative = path.relative_to(top).as_posix()
        try:
            document = json.loads(path.read_text(encoding="utf-8"))
        except ValueError as e:
            findings.append(f"{relative}: not JSON: {e}")
            continue
        if document.get("$schema") != "https://json-schema.org/draft/2020-12/schema":
            findings.append(f"{relative}: $schema is not draft 2020-12")
        if document.get("$id") != BASE + relative:
            findings.append(f"{relative}: $id is {document.get('$id')!r}, expected {BASE + relative!r}")
        try:
            Validator.check_schema(document)
        except jsonschema.exceptions.SchemaError as e:
            findings.append(f"{relative}: not a valid schema: {e.message} at {list(e.absolute_path)}")
        documents[relative] = document
    return documents, findings


def references(node, at=""):
    if isinstance(node, dict):
        for key, value in node.items():
            if key == "$ref" and isinstance(value, str):
                yield at, value
            else:
                yield from references(value, f"{at}/{key}")
    elif isinstance(node, list):
        for i, value in enumerate(node):
            yield from references(value, f"{at}/{i}")


class References:
    """Resolves references among the published documents, whichever
    reference API the installed jsonschema has."""

    def __init__(self, documents):
        self.documents = documents
        if referencing:
            self.registry = referencing.Registry().with_resources(
                (BASE + relative, referencing.jsonschema.DRAFT202012.create_resource(document))
                for relative, document in documents.items())
        else:
            self.store = {BASE + relative: document for relative, document in documents.items()}

    def resolve(self, relative, ref):
        if referencing:
            self.registry.resolver(base_uri=BASE + relative).lookup(ref)
        else:
            jsonschema.RefResolver(BASE + relative, self.documents[relative], store=self.store).resolve(ref)

    def validator(self, relative):
        document = self.documents[relative]
        if referencing:
            return Validator(document, registry=self.registry)
        return Validator(document, resolver=jsonschema.RefResolver(BASE + relative, document, store=self.store))




def check_references(documents, resolver):
    findings = []
    for relative, document in documents.items():
        for at, ref in references(document):
            target = urllib.parse.urljoin(BASE + relative, ref)
            if not target.startswith(BASE):
                findings.append(f"{relative}{at}: $ref {ref} leaves the published documents")
                continue
            try:
                resolver.resolve(relative, ref)
            except Exception as e:  # any failure to resolve is the finding
                findings.append(f"{relative}{at}: $ref {ref} does not resolve: {e}")
    return findings


def operation_schemas(documents):
    operations = {}
    findings = []
    for relative, document in documents.items():
        parts = relative.split("/")
        if parts[0] != "operations":
            continue
        name, _, kind = parts[-1].removesuffix(".json").partition(".")
        if kind not in ("request", "result"):
            findings.append(f"{relative}: an operation's document is named <operation>.request.json or .result.json")
            continue
        operations.setdefault(name, {})[kind] = relative
        if kind == "request":
            named = document.get("properties", {}).get("operation", {}).get("const")
            if named != name:
                findings.append(f"{relative}: its operation member is {named!r}, not {name!r}")
    for name, kinds in operations.items():
        for kind in ("request", "result"):
            if kind not in kinds:
                findings.append(f"operation {name}: no {kind} schema")
    return operations, findings


def errors(resolver, relative, instance):
    validator = resolver.validator(relative)
    found = sorted(validator.iter_errors(instance), key=lambda e: list(e.absolute_path))
    lines = []
    for e in found:
        # The deepest reason of a failed oneOf/anyOf says more than the branch count.
        best = jsonschema.exceptions.best_match([e]) if e.context else e
        where = "/".join(str(p) for p in best.absolute_path)
        line = f"at /{where}: {best.message[:300]}"
        if line not in lines:
            lines.append(line)
    return lines


def check_exchanges(path, resolver, operations):
    findings = []
    checked = 0
    listed = None
    answered_ok = set()
    for number, line in enumerate(pathlib.Path(path).read_text(encoding="utf-8").splitlines(), 1):
        if not line.strip():
            continue
        exchange = json.loads(line)
        checked += 1
        if "wire_answer" in exchange:
            for e in errors(resolver, "wire-error.json", exchange["wire_answer"]):
                findings.append(f"exchange {number} (a fault of framing or syntax): {e}")
            continue
        request, answer = exchange.get("request"), exchange.get("answer")
        name = request.get("operation") if isinstance(request, dict) else None
        name = name if isinstance(name, str) else ""
        label = f"exchange {number} ({name or 'no operation'})"
        for e in errors(resolver, "envelope.json", answer):
            findings.append(f"{label}: answer is no response envelope: {e}")
        if not isinstance(answer, dict) or answer.get("ok") is not True:
            continue
        if name not in operations:
            findings.append(f"{label}: answered ok, but no schema describes this operation")
            continue
        answered_ok.add(name)
        for kind, instance in (("request", request), ("result", answer.get("data"))):
            relative = operations[name][kind]
            for e in errors(resolver, relative, instance):
                findings.append(f"{label}: {kind} disagrees with {relative}: {e}")
        if name == "capabilities":
            data = answer["data"]
            listed = set(data.get("operations", [])) | set(data.get("experimental_operations", []))
    if listed is not None:
        for name in sorted(listed - set(operations)):
            findings.append(f"operation {name} is listed by capabilities but has no schema")
        for name in sorted(set(operations) - listed):
            findings.append(f"schema for {name}, an operation capabilities does not list")
    return checked, answered_ok, findings


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    top = pathlib.Path(argv[1])
    documents, findings = load_documents(top)
    resolver = References(documents)
    findings += check_references(documents, resolver)
    operations, more = operation_schemas(documents)
    findings += more
    summary = f"{len(documents)} documents, {len(operations)} operations"
    if len(argv) == 3 and not findings:
        checked, answered_ok, more = check_exchanges(argv[2], resolver, operations)
        findings += more
        summary += f", {checked} exchanges ({len(answered_ok)} operations answered ok)"
    for finding in findings:
        print(finding)
    if findings:
        return 1
    print(f"schemas hold: {summary}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
