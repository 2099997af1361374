"""The catalogue end to end.

1. Describe the application's `Order` tree and store it in a catalogue.
2. In a fresh interpreter that never imports the application, rebuild `Order` and the classes
   it holds from the catalogue alone, make a record with it, and time the lookups.

    python examples/catalogue.py                                  # a file in a temporary folder
    python examples/catalogue.py --catalogue shop.db              # a file of your choice
    python examples/catalogue.py --catalogue postgresql://user@host/db   # a PostgreSQL server
"""
import argparse
import os
import subprocess
import sys
import tempfile
import timeit

from orna_engine import PostgresEngine, SqliteEngine
from orna_models.model import DataModel

DOMAIN = "sales"
HERE = os.path.dirname(os.path.abspath(__file__))
# The rebuilding interpreter gets the catalogue here rather than on its command line, where
# other users of the machine could read a password in it.
CATALOGUE_VARIABLE = "ORNA_EXAMPLE_CATALOGUE"


def is_server(target):
    return target.startswith(("postgresql://", "postgres://"))


def catalogue_class(target):
    class Catalogue(DataModel):
        _engine = PostgresEngine.at(target) if is_server(target) else SqliteEngine.at(target)

    return Catalogue


def where(catalogue, target):
    """The catalogue as the output names it: never with a password."""
    return f"the PostgreSQL database {catalogue._engine.server!r}" if is_server(target) else os.path.basename(target)


def print_models(records):
    print(f"{'model':<10} {'field':<10} {'field class':<22} description")
    for record in records:
        for field in record.field_list:
            print(f"{record.model_name:<10} {field.field_name:<10} {field.class_name:<22} "
                  f"{field.description}")


def describe_and_store(target):
    sys.path.insert(0, HERE)
    from shop import Order

    catalogue = catalogue_class(target)
    dumped = catalogue.dump_models(Order, None, DOMAIN)
    catalogue.upsert_models(Order, None, DOMAIN)
    print(f"stored {len(dumped)} models of domain {DOMAIN!r} in {where(catalogue, target)}:\n")
    print_models(dumped.values())


def rebuild(target):
    # The application's module must not be importable here: everything comes from the catalogue.
    sys.path[:] = [entry for entry in sys.path if os.path.abspath(entry) != HERE]
    catalogue = catalogue_class(target)
    start = timeit.default_timer()
    order_class = catalogue.get_class(DOMAIN, "Order")
    first = timeit.default_timer() - start
    assert "shop" not in sys.modules
    print("rebuilt from storage, in the order they entered the class library:")
    for (domain, name), cls in catalogue._model_library.items():
        fields = ", ".join(cls._fields)
        print(f"  {domain}/{name:<9} {cls.__bases__[0].__name__:<17} fields: {fields}")
    customer_class = order_class._fields["customer"].document_type_class
    address_class = customer_class._fields["address"].document_type_class
    order = order_class(
        number="A-1001",
        customer=customer_class(name="Ada", address=address_class(city="Lyon")),
        tags=["priority"],
    )
    print(f"\na record of the rebuilt class: {order.get_display_data()}")
    print(f"its documents go to the collection {order_class.get_collection_name(None)!r}")
    runs = 100_000
    second = timeit.timeit(lambda: catalogue.get_class(DOMAIN, "Order"), number=runs) / runs
    print(f"\nfirst lookup (rebuilt from the catalogue): {first * 1e3:.2f} ms")
    print(f"next lookups (class library): {second * 1e9:.0f} ns, "
          f"{first / second:,.0f} times faster")


def round_trip(target):
    describe_and_store(target)
    print("\n--- a fresh interpreter, without the application's module ---\n", flush=True)
    subprocess.run([sys.executable, os.path.abspath(__file__), "--rebuild"],
                   env={**os.environ, CATALOGUE_VARIABLE: target}, check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--catalogue", metavar="C",
                        help="an SQLite file or a postgresql:// DSN (default: a file in a temporary folder)")
    parser.add_argument("--rebuild", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rebuild:
        rebuild(os.environ[CATALOGUE_VARIABLE])
    elif args.catalogue:
        round_trip(args.catalogue)
    else:
        with tempfile.TemporaryDirectory() as folder:
            round_trip(os.path.join(folder, "catalogue.db"))


if __name__ == "__main__":
    main()
