"""Signs each request of a JSON table with botocore's S3 signer at a fixed
time and prints the added headers, one JSON object a line."""
import datetime
import json
import sys

import botocore.auth
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials

cases = json.load(open(sys.argv[1]))
when = datetime.datetime.strptime(sys.argv[2], "%Y%m%dT%H%M%SZ")
botocore.auth.get_current_datetime = lambda *a, **k: when
for case in cases:
    url = case["scheme"] + "://" + case["host"] + case["path"]
    if case["query"]:
        url += "?" + case["query"]
    request = AWSRequest(method=case["method"], url=url, headers=dict(case["headers"]),
                         data=case["body"].encode())
    if case["unsigned"]:
        request.context["client_config"] = Config(s3={"payload_signing_enabled": False})
    credentials = Credentials(case["key"], case["secret"], case["token"] or None)
    S3SigV4Auth(credentials, "s3", case["region"]).add_auth(request)
    wanted = ("authorization", "x-amz-date", "x-amz-content-sha256", "x-amz-security-token")
    print(json.dumps({k.lower(): v for k, v in request.headers.items() if k.lower() in wanted},
                     sort_keys=True))
