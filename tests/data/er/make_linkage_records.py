#!/usr/bin/env python3
"""Writes the two parties' record files of the record-linkage tests and their ground truth.

records_a.csv (40 records) and records_b.csv (50 records): first name, last name, city, birth
year, no header. 25 people appear in both files; B's copy of each is changed the way real data
differs: typos in a name, a nickname of the repository's table (resources/er/nick_to_name.csv),
upper or mixed case, punctuation and blanks. A holds one exact duplicate row and B two (of
people found in one file only). The rows of both files are shuffled.

truth.csv: one "line in A,line in B" row (0-based line numbers) per person in both files.
Run from any directory: python3 make_linkage_records.py (seeded; rewrites the three files).
"""
import csv
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
RNG = random.Random(78)

# Formal first names with a nickname in the table, and names without one.
NICKNAMES = {
    "robert": "bob", "william": "bill", "elizabeth": "liz", "margaret": "peggy", "richard": "dick",
    "katherine": "kate", "thomas": "tom", "james": "jim", "edward": "ed", "jennifer": "jen",
}
FIRST = sorted(NICKNAMES) + [
    "olivia", "noah", "emma", "liam", "sophia", "lucas", "isabella", "mason", "amelia", "ethan",
    "harper", "logan", "evelyn", "aiden", "abigail", "carter", "emily", "owen", "ella", "wyatt",
    "chloe", "henry", "grace", "levi", "nora", "julian", "hazel", "gabriel", "aurora", "anne-marie",
]
LAST = [
    "smith", "johnson", "williams", "brown", "jones", "garcia", "miller", "davis", "rodriguez",
    "martinez", "hernandez", "lopez", "gonzalez", "wilson", "anderson", "taylor", "moore", "jackson",
    "martin", "lee", "perez", "thompson", "white", "harris", "sanchez", "clark", "ramirez", "lewis",
    "robinson", "walker", "young", "allen", "king", "wright", "scott", "torres", "nguyen", "hill",
    "flores", "green", "adams", "nelson", "baker", "hall", "rivera", "campbell", "mitchell", "carter",
    "roberts", "gomez", "phillips", "evans", "turner", "diaz", "parker", "cruz", "edwards", "collins",
    "reyes", "stewart", "morris", "morales", "murphy", "cook", "rogers", "o'brien", "morgan",
]
CITIES = ["springfield", "riverside", "st. louis", "fairview", "new haven", "georgetown"]

ALPHABET = "abcdefghijklmnopqrstuvwxyz"


def typo(word):
    """One substitution, deletion, insertion or transposition inside the word."""
    i = RNG.randrange(1, len(word) - 1)
    kind = RNG.choice(["sub", "del", "ins", "swap"])
    if kind == "sub":
        return word[:i] + RNG.choice([c for c in ALPHABET if c != word[i]]) + word[i + 1:]
    if kind == "del":
        return word[:i] + word[i + 1:]
    if kind == "ins":
        return word[:i] + RNG.choice(ALPHABET) + word[i:]
    return word[:i - 1] + word[i] + word[i - 1] + word[i + 1:]


def restyle(value):
    """Case and punctuation changes that cleaning undoes."""
    kind = RNG.choice(["upper", "title", "blank", "plain"])
    if kind == "upper":
        return value.upper()
    if kind == "title":
        return value.title()
    if kind == "blank":
        return "  " + value + " "
    return value


def person(first_pool):
    return {
        "first": RNG.choice(first_pool),
        "last": RNG.choice(LAST),
        "city": RNG.choice(CITIES),
        "year": str(RNG.randrange(1950, 2004)),
    }


def variant(p, index):
    """B's copy of a shared person: index decides the kind of change, so every kind occurs."""
    q = dict(p)
    change = index % 5
    if change == 0:
        q["first"] = typo(q["first"])
    elif change == 1:
        q["last"] = typo(q["last"])
    elif change == 2 and q["first"] in NICKNAMES:
        q["first"] = NICKNAMES[q["first"]]
    elif change == 3:
        q["first"] = q["first"].replace("-", " ")
        q["last"] = q["last"].replace("'", "")
    return {k: restyle(v) if k != "year" else v for k, v in q.items()}


def main():
    # Distinct (first, last) people; shared ones favour names with nicknames.
    people, seen = [], set()
    while len(people) < 25 + 14 + 23:
        pool = list(NICKNAMES) if len(people) < 10 else FIRST
        p = person(pool)
        if (p["first"], p["last"]) not in seen:
            seen.add((p["first"], p["last"]))
            people.append(p)
    shared, only_a, only_b = people[:25], people[25:39], people[39:]

    rows_a = [(p, i) for i, p in enumerate(shared)] + [(p, None) for p in only_a] + [(only_a[0], None)]
    rows_b = [(variant(p, i), i) for i, p in enumerate(shared)] + [(p, None) for p in only_b]
    rows_b += [(only_b[0], None), (only_b[1], None)]
    RNG.shuffle(rows_a)
    RNG.shuffle(rows_b)

    fields = ["first", "last", "city", "year"]
    for name, rows in (("records_a.csv", rows_a), ("records_b.csv", rows_b)):
        with open(os.path.join(HERE, name), "w", newline="") as f:
            writer = csv.writer(f, lineterminator="\n")
            for p, _ in rows:
                writer.writerow([p[k] for k in fields])
    line_b = {i: n for n, (_, i) in enumerate(rows_b) if i is not None}
    with open(os.path.join(HERE, "truth.csv"), "w") as f:
        for n, (_, i) in enumerate(rows_a):
            if i is not None:
                f.write(f"{n},{line_b[i]}\n")


if __name__ == "__main__":
    main()
