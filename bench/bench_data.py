"""Data for the benchmark: the rows loaded into the database and the request lists built from them.

    bench_data.py make DIR [ROWS]
        Writes into DIR, from a fixed seed so every run measures the same data:
          tokens.tsv        ROWS lines "discord_id<TAB>token" for table tokens
          users.tsv         ROWS lines "discord_id<TAB>friend_code" for table users
          token_ids.txt     the Discord IDs of tokens.tsv, one a line
          bulk_ids_N.txt    N Discord IDs drawn from users.tsv, for N in 1, 100 and 10000
          bulk_N.json       the same IDs as the body of a bulk lookup: [{"discord_id":"..."},...]
        Discord IDs are distinct 18-digit numbers; the two tables get disjoint sets, as a token is
        consumed when its link is recorded. Tokens are distinct 22-character texts of the token
        alphabet, as the service draws them; friend codes have the form AJJJS-ABAA.

    bench_data.py check-users ANSWER IDS USERS_TSV
        Exits 0 iff the bulk lookup answer in file ANSWER holds, in order, one record per ID of
        file IDS with that Discord ID and the friend code USERS_TSV stores for it.
"""
import json
import random
import sys

TOKEN_ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-"
FRIEND_CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
BULK_SIZES = (1, 100, 10000)


def distinct(count, draw):
    seen = set()
    values = []
    while len(values) < count:
        value = draw()
        if value not in seen:
            seen.add(value)
            values.append(value)
    return values


def make(directory, rows):
    rng = random.Random(20240601)
    discord_ids = distinct(2 * rows, lambda: str(rng.randrange(10**17, 10**18)))
    token_ids, user_ids = discord_ids[:rows], discord_ids[rows:]
    tokens = distinct(rows, lambda: "".join(rng.choices(TOKEN_ALPHABET, k=22)))

    def friend_code():
        letters = rng.choices(FRIEND_CODE_ALPHABET, k=9)
        return "".join(letters[:5]) + "-" + "".join(letters[5:])

    with open(f"{directory}/tokens.tsv", "w") as out:
        out.writelines(f"{i}\t{t}\n" for i, t in zip(token_ids, tokens))
    with open(f"{directory}/users.tsv", "w") as out:
        out.writelines(f"{i}\t{friend_code()}\n" for i in user_ids)
    with open(f"{directory}/token_ids.txt", "w") as out:
        out.writelines(f"{i}\n" for i in token_ids)
    sample = rng.sample(user_ids, max(BULK_SIZES))
    for size in BULK_SIZES:
        with open(f"{directory}/bulk_ids_{size}.txt", "w") as out:
            out.writelines(f"{i}\n" for i in sample[:size])
        with open(f"{directory}/bulk_{size}.json", "w") as out:
            json.dump([{"discord_id": i} for i in sample[:size]], out, separators=(",", ":"))


def check_users(answer_path, ids_path, users_path):
    with open(users_path) as rows:
        stored = dict(line.rstrip("\n").split("\t") for line in rows)
    with open(ids_path) as lines:
        ids = [line.strip() for line in lines if line.strip()]
    with open(answer_path) as answer:
        records = json.load(answer)
    if not isinstance(records, list) or len(records) != len(ids):
        print(f"expected {len(ids)} records", file=sys.stderr)
        return 1
    for asked, record in zip(ids, records):
        if record.get("discord_id") != asked or record.get("friend_code") != stored[asked]:
            print(f"wrong record for {asked}: {record}", file=sys.stderr)
            return 1
    return 0


def main(argv):
    if len(argv) in (3, 4) and argv[1] == "make":
        make(argv[2], int(argv[3]) if len(argv) == 4 else 100000)
        return 0
    if len(argv) == 5 and argv[1] == "check-users":
        return check_users(argv[2], argv[3], argv[4])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
