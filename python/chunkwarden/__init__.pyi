import os
from typing import Any, BinaryIO, Dict, List, Optional, Sequence, Union

__version__: str

TOO_FAR_BACK: int
CRC_ERROR: int
BAD_LENGTH: int
TRUNCATED: int
FILE_ERROR: int
WRITE_ERROR: int
UNEXPECTED_ERROR: int

Record = Dict[str, Any]
Path = Union[str, "os.PathLike[str]"]
Source = Union[Path, bytes, bytearray, memoryview, BinaryIO]
Name = Optional[Union[str, bytes]]

class Result:
    status: int
    file: Record
    streams: List[Record]
    errors: List[Record]
    repairs: List[Record]
    chunks: List[Record]
    salvage: List[Record]
    output: Optional[bytes]
    lines: Optional[bytes]
    messages: Optional[bytes]
    incomplete: bool
    @property
    def ok(self) -> bool: ...
    @property
    def findings(self) -> List[str]: ...
    @property
    def name(self) -> Optional[str]: ...
    def records(self) -> List[Record]: ...

class UnreadableError(Exception):
    result: Result
    def __init__(self, result: Result) -> None: ...

class Checker:
    def __init__(self, *, errors: bool = ..., strip: Union[str, int] = ...,
                 strip_types: Sequence[str] = ..., keep_types: Sequence[str] = ...,
                 max: Union[int, bool] = ..., optimize: bool = ..., correct: bool = ...,
                 salvage: Union[bool, str] = ..., list: bool = ..., concurrent: Union[str, bool] = ...,
                 text: bool = ..., no_clobber: bool = ..., make_dirs: bool = ...,
                 keep_partial: bool = ..., preserve: bool = ..., backup: Optional[str] = ...) -> None: ...
    def check(self, source: Source, name: Name = ...) -> Result: ...
    def repair(self, source: Source, out: Optional[Union[Path, bytes, BinaryIO]] = ...,
               in_place: bool = ..., name: Name = ...) -> Union[bytes, Result]: ...

def check(source: Source, name: Name = ..., **options: Any) -> Result: ...
def repair(source: Source, out: Optional[Union[Path, bytes, BinaryIO]] = ..., in_place: bool = ...,
           backup: Optional[str] = ..., name: Name = ..., **options: Any) -> Union[bytes, Result]: ...
def salvage(source: Source, mode: str = ..., out: Optional[Union[Path, bytes, BinaryIO]] = ...,
            name: Name = ..., **options: Any) -> Union[bytes, Result]: ...
def list_chunks(source: Source, name: Name = ..., **options: Any) -> List[Record]: ...
