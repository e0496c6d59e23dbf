"""Checks that every stored frame is whole, on SQLite or PostgreSQL alike:
after a crash or a failed write nothing may be stored in part.

A whole axis frame is its header row with all of its X values (one data_x1
group per batch and SN); a whole data frame is its header row with all of
its Y values (one data_y1 group, and data_y2 group, per batch, SN and idx).
So, per batch and SN, the header rows number the X groups plus the Y1
groups; every X group holds `x_values` rows and every Y group as many as
the others of its series; and the range directory lists exactly the rows
stored."""

# Each query returns one number: the count of what is wrong.
CHECKS = {
    "X groups of the wrong size": """
        SELECT COUNT(*) FROM (SELECT batch_counter, sn, COUNT(*) AS n FROM data_x1
                              GROUP BY batch_counter, sn) g WHERE n <> {x_values}""",
    "Y1 groups of unequal size": """
        SELECT COALESCE(NULLIF(COUNT(DISTINCT n), 0), 1) - 1 FROM (SELECT COUNT(*) AS n FROM data_y1
                                           GROUP BY batch_counter, sn, idx) g""",
    "Y2 groups of unequal size": """
        SELECT COALESCE(NULLIF(COUNT(DISTINCT n), 0), 1) - 1 FROM (SELECT COUNT(*) AS n FROM data_y2
                                                        GROUP BY batch_counter, sn, idx) g""",
    "Y2 groups without their Y1 group": """
        SELECT COUNT(*) FROM (SELECT DISTINCT batch_counter, sn, idx FROM data_y2) y2
        WHERE NOT EXISTS (SELECT 1 FROM data_y1 y1 WHERE y1.batch_counter = y2.batch_counter
                          AND y1.sn = y2.sn AND y1.idx = y2.idx)""",
    "batches whose header rows do not match their value groups": """
        SELECT COUNT(*) FROM (
          SELECT k.batch_counter, k.sn,
                 (SELECT COUNT(*) FROM capture_points c
                   WHERE c.batch_counter = k.batch_counter AND c.sn = k.sn) AS headers,
                 (SELECT COUNT(DISTINCT x.sn) FROM data_x1 x
                   WHERE x.batch_counter = k.batch_counter AND x.sn = k.sn)
               + (SELECT COUNT(*) FROM (SELECT DISTINCT idx FROM data_y1 y
                   WHERE y.batch_counter = k.batch_counter AND y.sn = k.sn) i) AS groups
          FROM (SELECT batch_counter, sn FROM capture_points UNION SELECT batch_counter, sn FROM data_x1
                UNION SELECT batch_counter, sn FROM data_y1) k) t
        WHERE headers <> groups""",
    "value rows the range directory does not list": """
        SELECT ABS((SELECT COUNT(*) FROM data_x1) + (SELECT COUNT(*) FROM data_y1)
                   + (SELECT COUNT(*) FROM data_y2)
                   - (SELECT COALESCE(SUM(n), 0) FROM capture_ranges))""",
}


def problems(query, x_values=4096):
    """`query(sql)` returns the single number the statement selects. Returns
    {check: count} of every check that found something."""
    found = {}
    for name, sql in CHECKS.items():
        n = int(query(sql.format(x_values=x_values)) or 0)
        if n:
            found[name] = n
    return found


def sqlite_query(path):
    import sqlite3

    def query(sql):
        con = sqlite3.connect(path)
        try:
            return con.execute(sql).fetchone()[0]
        finally:
            con.close()
    return query
