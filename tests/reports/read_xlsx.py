"""Reads workbooks the way a spreadsheet user's tools would and prints what they hold as JSON.

Usage: read_xlsx.py FILE...  ->  one object per file: sheet names, the first sheet's column
count, its cell values row by row (null for an empty cell), the openpyxl data type of
every non-empty cell and the document's creation date (UTC, ISO 8601).
"""
import json
import sys

import openpyxl

books = []
for path in sys.argv[1:]:
    wb = openpyxl.load_workbook(path)
    ws = wb.worksheets[0]
    values, types = [], []
    for row in ws.iter_rows():
        values.append([c.value for c in row])
        types.extend(c.data_type for c in row if c.value is not None)
    books.append({"sheets": wb.sheetnames, "columns": ws.max_column, "rows": values,
                  "types": sorted(set(types)), "created": wb.properties.created.isoformat()})
json.dump(books, sys.stdout, ensure_ascii=False)
