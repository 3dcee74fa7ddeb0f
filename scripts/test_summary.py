"""Reads CTest's JUnit results and prints what ran: each skipped test with the
lines in which it said what was missing, then "N passed, N failed, N skipped" as
the last line. Exits 1 when a test failed, or when one skipped although every
peer was required.
    test_summary.py RESULTS.xml required|optional
"""
import sys
import xml.etree.ElementTree as ET


def main(path, peers):
    passed, failed, skipped = [], [], []
    for case in ET.parse(path).getroot().iter("testcase"):
        name = case.get("name")
        status = case.get("status")
        skip = case.find("skipped")
        if status == "run":
            passed.append(name)
        elif skip is not None and skip.get("message", "").startswith("SKIP_RETURN_CODE"):
            out = case.findtext("system-out") or ""
            reasons = sorted({line.strip() for line in out.splitlines() if "peer missing:" in line})
            skipped.append((name, reasons))
        else:  # failed, timed out, or not run (its program missing)
            failed.append(name)
    print()
    if skipped:
        print("Skipped tests (%d):" % len(skipped))
        for name, reasons in sorted(skipped):
            print("  %s" % name)
            for r in reasons:
                print("      %s" % r[r.index("peer missing:"):])
        if peers == "required":
            print("every peer is required (PEERS=optional lets a missing peer skip its test): "
                  "the skips above fail the run")
    print("%d tests run" % (len(passed) + len(failed) + len(skipped)))
    print("%d passed, %d failed, %d skipped" % (len(passed), len(failed), len(skipped)))
    return 1 if failed or (skipped and peers == "required") else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
